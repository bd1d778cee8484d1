"""The smooth Euler characteristic transform (SECT)."""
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
