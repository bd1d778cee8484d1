"""Transforms of transforms: the smooth Euler characteristic transform (SECT), and the
thresholds that kelvano's counting transform implies."""
import operator

import numpy as np


def sect(ect, lin):
    """The SECT of transforms laid out (..., threshold, direction) on the evenly spaced
    thresholds `lin`: each direction's curve minus its mean over the thresholds, integrated
    over the thresholds, as float64.

    The integral is the running sum times the grid spacing, so entry k is
    ``sum(curve[j] - mean(curve) for j <= k) * (lin[1] - lin[0])``: a curve's SECT ends at zero
    (up to rounding), and it is unchanged when a constant is added to the curve. Integrating
    smooths a counting curve's jumps into kinks, so distances between SECTs weigh where a shape
    lies as well as how many pieces it has there.

    Examples
    --------
    One direction's curve on five thresholds 0.5 apart:

    >>> from kelvano_shapes import sect
    >>> curve = np.array([[0], [1], [2], [1], [1]])
    >>> sect(curve, np.linspace(-1, 1, 5))[:, 0]
    array([-0.5, -0.5,  0. ,  0. ,  0. ])
    """
    ect = np.asarray(ect, dtype=np.float64)
    lin = np.asarray(lin, dtype=np.float64)
    if ect.ndim < 2 or ect.shape[-2] != len(lin):
        raise ValueError(f"ect must be (..., threshold, direction) with {len(lin)} thresholds, got shape {ect.shape}")
    if len(lin) < 2:
        return np.zeros_like(ect)
    spacing = np.diff(lin)
    if not np.allclose(spacing, spacing[0], rtol=1e-4, atol=0):
        raise ValueError("lin must be evenly spaced (kelvano.generate_lin gives such a grid)")
    centred = ect - ect.mean(axis=-2, keepdims=True)
    return np.cumsum(centred, axis=-2) * spacing.mean()


def counting_thresholds(resolution):
    """The thresholds of `kelvano.compute_fast_ect` at `resolution`, as float32: its row k counts
    exactly the (float32) heights below entry k, and the last row counts every height.

    The counting transform has no threshold grid: a height h goes to cell floor((h + 1) R / 2),
    computed in float32 and clamped to 0 .. R - 1, and row k counts cells 0 .. k, so the heights
    below t_k = -1 + 2 (k + 1) / R. As h + 1 and the product are rounded to float32, the cell
    changes within about 1e-7 of t_k, but not always at t_k itself (at t_k = 0, heights from
    -2**-25 up count one row later); entry k is where it really changes. The last entry is
    t_(R-1) = 1.0, although the last row counts every height, those clamped from beyond 1
    included (as the first row counts those below -1). Pass these as the thresholds of a plot or
    of `sect`.

    Examples
    --------
    >>> import kelvano
    >>> from kelvano_shapes import counting_thresholds
    >>> t = counting_thresholds(5)
    >>> t
    array([-0.6, -0.2,  0.2,  0.6,  1. ], dtype=float32)

    A height just below entry 1 counts from row 1 on, a height at it from row 2 on:

    >>> nh = np.array([[np.nextafter(t[1], -1)], [t[1]]], np.float32)
    >>> kelvano.compute_fast_ect(nh, 5)[:, 0]
    array([0., 1., 2., 2., 2.], dtype=float32)
    """
    resolution = operator.index(resolution)
    if resolution < 1:
        raise ValueError(f"resolution must be at least 1, got {resolution}")
    factor = np.float32(resolution) * np.float32(0.5)  # as the counting kernel rounds it
    cells = np.arange(1, resolution, dtype=np.float64)

    def reaches(keys):  # whether each height's cell is at least `cells`: floor(x) >= k when x >= k
        return (_from_keys(keys) + np.float32(1)) * factor >= cells

    # Bisect between heights on either side of the exact boundary: the roundings move it by
    # less than 2**-22, but that can be many float32 steps near 0.
    exact = cells / np.float64(factor) - 1.0
    low, high = _keys(np.float32(exact - 2.0**-20)), _keys(np.float32(exact + 2.0**-20))
    while np.any(high - low > 1):
        middle = (low + high) // 2
        inside = reaches(middle)
        low, high = np.where(inside, low, middle), np.where(inside, middle, high)
    return np.append(_from_keys(high), np.float32(1.0))


def _keys(values):
    """float32 values as int64 keys in the same order (-0.0 and 0.0 alike), one apart for
    neighbouring floats."""
    bits = np.asarray(values, np.float32).view(np.int32).astype(np.int64)
    return np.where(bits < 0, -(bits & 0x7FFFFFFF), bits)


def _from_keys(keys):
    bits = np.where(keys < 0, -keys | 0x80000000, keys)
    return bits.astype(np.uint32).view(np.float32)
