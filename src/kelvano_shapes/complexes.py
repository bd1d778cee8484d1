"""Exact transforms of images, voxel volumes and complexes given by their cells.

Images and volumes are never turned into lists of cells: see the Concepts page ("Images and
volumes") for how the transform is counted from the pixel grid. Each function checks the arguments
that only Python sees (the construction's name, the dictionaries of cells and weights) here and
hands plain arrays to its native part, which checks the rest before any work and runs with the
interpreter lock released; errors are TypeError or ValueError naming the argument.
"""
from typing import Literal, Sequence, SupportsIndex

import numpy as np
import numpy.typing as npt

from kelvano_shapes import _native
from kelvano_shapes._defaults import DEFAULT_SCALE

Construction = Literal["top", "vertex"]
# Pixel types: a pixel belongs to the shape when it is non-zero.
_Images = npt.NDArray[np.bool_] | npt.NDArray[np.uint8] | npt.NDArray[np.uint16] | npt.NDArray[np.float32] | npt.NDArray[np.float64]
_F32Array = npt.NDArray[np.float32]
_F64Array = npt.NDArray[np.float64]
_I32Array = npt.NDArray[np.int32]
_I64Array = npt.NDArray[np.int64]

# The native code of each construction.
_CONSTRUCTIONS = {"top": 0, "vertex": 1}
# The vertices of a cell of each dimension, and an empty family of each for the dimensions not given.
_CELL_ROWS = {1: (2,), 2: (3, 4), 3: (4, 8)}
_NO_CELLS = {dim: np.zeros((rows[0], 0), np.int64) for dim, rows in _CELL_ROWS.items()}


def _describe(value):
    if isinstance(value, np.ndarray):
        return f"a {value.ndim}-d numpy.ndarray of {value.dtype}"
    return type(value).__qualname__


def _construction_code(construction):
    if not isinstance(construction, str) or construction not in _CONSTRUCTIONS:
        raise ValueError(f"construction must be 'top' or 'vertex', not {construction!r}")
    return _CONSTRUCTIONS[construction]


def _flag(weighted):
    if not isinstance(weighted, (bool, np.bool_)):
        raise TypeError(f"weighted must be a bool, not {_describe(weighted)}")
    return int(weighted)


def _spacing_factors(shape, spacing, name="spacing"):
    """The factor of each axis that makes an image's grid keep the proportions of `spacing` (its
    pixels' size along each axis) with its longest side still 1, or None when they are all 1 (as
    for equal sizes, or no spacing). Scaling the directions by them is stretching the grid."""
    if spacing is None:
        return None
    sizes = tuple(float(size) for size in spacing)
    if len(sizes) != len(shape) or not all(0 < size < np.inf for size in sizes):
        raise ValueError(
            f"{name} must be one positive finite size per axis of its pixels {tuple(shape)}, got {spacing!r}"
        )
    longest = max(n * size for n, size in zip(shape, sizes))
    # Equal sizes give factors of exactly 1: size * max(n) and the longest extent are the same product.
    factors = tuple(size * max(shape) / longest for size in sizes)
    return None if all(f == 1.0 for f in factors) else factors


def _stretched(images, v, spacing):
    """(v for the images' grid stretched by `spacing`, the factors or None): the heights of the
    stretched grid are those of the plain grid along the scaled directions."""
    factors = _spacing_factors(np.shape(images)[1:], spacing)
    if factors is None or not isinstance(v, np.ndarray) or v.ndim != 2 or len(v) != len(factors):
        return v, None  # (a v of another shape is refused by the native part, in its own words)
    return (v * np.array(factors)[:, None]).astype(np.float32), factors


def _unstretched(grad_v, factors):
    """The gradient with respect to the given directions from that of the stretched ones."""
    return grad_v if factors is None else (grad_v * np.array(factors)[:, None]).astype(np.float32)


def _array(value, name, ndim, dtype):
    if not (isinstance(value, np.ndarray) and value.ndim == ndim and value.dtype == dtype):
        raise TypeError(f"argument '{name}' must be a {ndim}-d numpy.ndarray of {np.dtype(dtype)}, not {_describe(value)}")
    return value


def _by_dimension(mapping, name, dims, ndim, dtype):
    """The arrays of a dict from dimension to array, checked."""
    if not isinstance(mapping, dict):
        raise TypeError(f"{name} must be a dict from dimension to numpy.ndarray, not {_describe(mapping)}")
    for dim in mapping:
        if dim not in dims or isinstance(dim, bool):
            raise ValueError(f"{name} has the key {dim!r}; its keys are the dimensions {', '.join(map(str, dims))}")
    return {dim: _array(array, f"{name}[{dim}]", ndim, dtype) for dim, array in mapping.items()}


def cubical_coordinates(shape: tuple[SupportsIndex, ...], construction: Construction = "top") -> _F32Array:
    """The coordinates of the vertices of the grid of an image (or volume) of `shape`.

    Array axis k is coordinate k, and the grid is centred and scaled by 1 / max(shape) into
    [-0.5, 0.5]^ndim: "top" puts the vertices at the pixel corners, (c_k - n_k / 2) / max(n) for
    c_k = 0 .. n_k; "vertex" at the pixel centres, (p_k - (n_k - 1) / 2) / max(n). These are the
    points whose heights `kelvano.compute_node_heights` gives and `cubical_ect` counts.

    Parameters
    ----------
    shape : tuple of 2 or 3 ints
        The extents of one image or volume, each at least 1.
    construction : "top" or "vertex"
        Pixels as closed squares (cubes) or as vertices.

    Returns
    -------
    float32 array, vertices x ndim
        One row per vertex, in C order of the vertex grid (the last axis varies fastest).

    Examples
    --------
    >>> from kelvano_shapes import cubical_coordinates
    >>> cubical_coordinates((1, 2), "vertex")
    array([[ 0.  , -0.25],
           [ 0.  ,  0.25]], dtype=float32)
    """
    code = _construction_code(construction)
    extents = [int(n) for n in shape]
    if len(extents) not in (2, 3) or min(extents) < 1:
        raise ValueError(f"shape must have 2 or 3 extents of at least 1, not {tuple(extents)}")
    return _native._cubical_coordinates(np.array(extents, np.int64), code)


def cubical_ect(
    images: _Images,
    v: _F32Array,
    lin: _F32Array,
    *,
    construction: Construction = "top",
    weighted: bool = False,
    spacing: Sequence[float] | None = None,
) -> _I32Array | _F64Array:
    """The exact Euler characteristic transform of every image (or volume) of a batch.

    A pixel is part of the shape when it is non-zero. In the "top" construction it is a closed
    unit square (cube) with all its faces, so pixels that touch at a corner are connected; in the
    "vertex" construction it is a vertex, joined by an edge to its non-zero neighbours along each
    axis, with a square (cube) wherever four (eight) non-zero pixels form one. A vertex's height
    is the one `kelvano.compute_node_heights` gives for the coordinates of `cubical_coordinates`,
    a cell's the largest of its vertices', and a cell counts at threshold t when its height is <= t,
    with sign (-1)^dim, times its weight when weighted. No list of cells is built: memory grows
    with a slab of one image, not with its cells. Runs on the calling thread.

    Parameters
    ----------
    images : array, N x n0 x n1 (images) or N x n0 x n1 x n2 (volumes)
        bool, uint8, uint16, float32 or float64; every extent but N at least 1.
    v : float32 array, ndim x D
        Directions, one per column, finite; any length.
    lin : float32 array, T
        Thresholds: non-decreasing, no NaN, any spacing (exact on every grid).
    construction : "top" or "vertex"
        Pixels as closed squares (cubes) or as vertices.
    weighted : bool
        Sum the cells' weights instead of counting them: "top", a cell weighs the largest value
        of the non-zero pixels whose closed squares contain it; "vertex", the largest value of its
        corners. The pixels must then be finite. An image of zeros and ones weighs what it counts.
    spacing : sequence of floats, optional
        The size of a pixel along each axis (as `load_volume` gives it for anisotropic voxels): the
        grid is stretched to those proportions, its longest side still 1 and its centre where it
        was, by scaling each row of `v` by spacing_k x max(n) / max(n_j x spacing_j). None (or
        equal sizes) leaves the grid as it is.

    Returns
    -------
    array, N x T x D
        int32 counts, or float64 sums when weighted ([image, threshold, direction]). Sums are
        added in an order fixed by the image's shape, so they do not depend on the batch, the
        worker count or the CPU.

    Raises
    ------
    TypeError
        An array of another type, dtype or number of dimensions; `weighted` not a bool.
    ValueError
        An unknown construction, an image extent of 0, `v` with another number of rows than the
        images have axes or with a value that is not finite, thresholds out of order or NaN, a
        non-finite pixel when weighted, a grid of more cells than int32 counts hold (counts only),
        a result too large to address.

    Examples
    --------
    A ring of eight pixels has Euler characteristic 0 once every threshold is above it:

    >>> import kelvano
    >>> from kelvano_shapes import cubical_ect
    >>> ring = np.ones((1, 3, 3), np.uint8)
    >>> ring[0, 1, 1] = 0
    >>> cubical_ect(ring, kelvano.generate_2d_directions(4), np.array([0.0, 1.0], np.float32))[0]
    array([[1, 1, 1, 1],
           [0, 0, 0, 0]], dtype=int32)
    """
    v, _ = _stretched(images, v, spacing)
    return _native._cubical_ect(images, v, lin, _construction_code(construction), _flag(weighted), 0)


def cubical_ect_parallel(
    images: _Images,
    v: _F32Array,
    lin: _F32Array,
    *,
    construction: Construction = "top",
    weighted: bool = False,
    spacing: Sequence[float] | None = None,
) -> _I32Array | _F64Array:
    """The same as `cubical_ect`, on the worker pool, with the same bits.

    The same arguments, checks and result as the sequential function, whose parameters are
    described there; the workers share out the images and, within each, chunks of its layers.

    See Also
    --------
    cubical_ect : the sequential function.
    """
    v, _ = _stretched(images, v, spacing)
    return _native._cubical_ect_parallel(images, v, lin, _construction_code(construction), _flag(weighted), 0)


def _cubical_features_parallel(images, v, lin, construction, weighted):
    """`cubical_ect_parallel`'s counts or sums rounded to float32 by the native call: float32
    feature matrices without a second pass to convert them."""
    return _native._cubical_ect_parallel(images, v, lin, _construction_code(construction), _flag(weighted), 1)


def image_ecc(images: _Images, lin: _F32Array, *, construction: Construction = "top") -> _I32Array:
    """The Euler characteristic curve of the sublevel filtration of each image by intensity.

    The whole grid is filtered, zero pixels included. "top": a pixel is its closed square (cube)
    at its own value and a lower cell takes the least value of the pixels that contain it;
    "vertex": a pixel is a vertex at its value and a cell takes the largest value of its corners.
    A cell counts at threshold t when its value is <= t (compared in double, which holds every
    pixel value and threshold exactly), with sign (-1)^dim. Runs on the calling thread.

    Parameters
    ----------
    images : array, N x n0 x n1 (images) or N x n0 x n1 x n2 (volumes)
        bool, uint8, uint16, float32 or float64 intensities, none NaN; every extent but N at
        least 1.
    lin : float32 array, T
        Thresholds: non-decreasing, no NaN, any spacing.
    construction : "top" or "vertex"
        Pixels as closed squares (cubes) or as vertices.

    Returns
    -------
    int32 array, N x T
        [image, threshold].

    Raises
    ------
    TypeError
        An array of another type, dtype or number of dimensions.
    ValueError
        An unknown construction, an image extent of 0, thresholds out of order or NaN, a NaN
        pixel, a grid of more cells than int32 counts hold.

    Examples
    --------
    Two pixels at 0 that touch at a corner, the other two at 1: one piece as squares, two as
    vertices, until the rest enters:

    >>> from kelvano_shapes import image_ecc
    >>> image = np.array([[[0, 1], [1, 0]]], np.uint8)
    >>> lin = np.array([0.0, 1.0], np.float32)
    >>> image_ecc(image, lin), image_ecc(image, lin, construction="vertex")
    (array([[1, 1]], dtype=int32), array([[2, 1]], dtype=int32))
    """
    return _native._image_ecc(images, lin, _construction_code(construction))


def image_ecc_parallel(images: _Images, lin: _F32Array, *, construction: Construction = "top") -> _I32Array:
    """The same as `image_ecc`, on the worker pool, with the same counts.

    The same arguments, checks and result as the sequential function, whose parameters are
    described there.

    See Also
    --------
    image_ecc : the sequential function.
    """
    return _native._image_ecc_parallel(images, lin, _construction_code(construction))


def _complex_arguments(nh, lin, cells, weights, batch, dim_size):
    families = _by_dimension(cells, "cells", (1, 2, 3), 2, np.int64)
    weighted = weights is not None
    weights = _by_dimension(weights, "weights", (0, 1, 2, 3), 1, np.float64) if weighted else {}
    arrays = [families.get(dim, _NO_CELLS[dim]) for dim in (1, 2, 3)]
    return (nh, lin, batch, dim_size, *arrays, int(weighted), *(weights.get(dim) for dim in (0, 1, 2, 3)))


def complex_ect(
    nh: _F32Array,
    lin: _F32Array,
    cells: dict[int, _I64Array],
    *,
    weights: dict[int, _F64Array] | None = None,
    batch: _I64Array | None = None,
    dim_size: SupportsIndex | None = None,
) -> _I32Array | _F64Array:
    """The exact transform of complexes given by their cells, weighted or not.

    Per object, threshold t and direction: the signed count (-1)^dim of the cells (vertices
    included) whose height is <= t, or, weighted, the signed sum of their weights. A cell's height
    is the largest of its vertices' (a NaN loses against a number; a cell of NaN heights only never
    counts), and it belongs to the object of its first vertex. On vertices, edges and triangles the
    counts are `exact_ect`'s. This is the path for tetrahedral meshes. Runs on the calling thread.

    Parameters
    ----------
    nh : float32 array, N x D
        Vertex heights, [vertex, direction].
    lin : float32 array, T
        Thresholds: non-decreasing, no NaN, any spacing.
    cells : dict from dimension to int64 array, m x K
        The cells of dimension 1 (edges, m = 2), 2 (triangles or squares, m = 3 or 4) and 3
        (tetrahedra or cubes, m = 4 or 8), one per column, as row indices of `nh`; a missing
        dimension has no cells. Duplicates count as often as they appear.
    weights : dict from dimension to float64 array, optional
        The weights of the vertices (dimension 0, N of them) and of the cells of each dimension
        (K each); a missing dimension weighs 1. None counts the cells.
    batch : int64 array, N, optional
        Object index of each vertex; None puts every vertex in object 0.
    dim_size : int, optional
        Number of objects, at least 1; None for one more than the largest entry of `batch`
        (1 without `batch`).

    Returns
    -------
    array, dim_size x T x D
        int32 counts, or float64 sums when weighted ([object, threshold, direction]), added per
        output cell in one order (vertices, then edges, faces and solids, each in order) whatever
        the worker count.

    Raises
    ------
    TypeError
        An array of another type, dtype or number of dimensions; `cells` or `weights` not a dict.
    ValueError
        A key that is no dimension, cells of another number of rows, a vertex index outside the
        rows of `nh`, weights not one per vertex or cell, thresholds out of order or NaN, `batch`
        of another length or with an entry out of range, more cells than int32 counts hold (counts
        only), a result too large to address.

    Examples
    --------
    A tetrahedron with all its faces is one solid piece; without its interior it is a sphere:

    >>> from kelvano_shapes import complex_ect
    >>> nh = np.array([[0.0], [1.0], [2.0], [3.0]], np.float32)
    >>> faces = np.array([[0, 0, 0, 1], [1, 1, 2, 2], [2, 3, 3, 3]])
    >>> edges = np.array([[0, 0, 0, 1, 1, 2], [1, 2, 3, 2, 3, 3]])
    >>> lin = np.array([3.0], np.float32)
    >>> solid = {1: edges, 2: faces, 3: np.array([[0], [1], [2], [3]])}
    >>> complex_ect(nh, lin, solid)[0, :, 0], complex_ect(nh, lin, {1: edges, 2: faces})[0, :, 0]
    (array([1], dtype=int32), array([2], dtype=int32))
    """
    return _native._complex_ect(*_complex_arguments(nh, lin, cells, weights, batch, dim_size))


def complex_ect_parallel(
    nh: _F32Array,
    lin: _F32Array,
    cells: dict[int, _I64Array],
    *,
    weights: dict[int, _F64Array] | None = None,
    batch: _I64Array | None = None,
    dim_size: SupportsIndex | None = None,
) -> _I32Array | _F64Array:
    """The same as `complex_ect`, on the worker pool, with the same bits.

    The same arguments, checks and result as the sequential function, whose parameters are
    described there; each worker counts every cell for a window of directions.

    See Also
    --------
    complex_ect : the sequential function.
    """
    return _native._complex_ect_parallel(*_complex_arguments(nh, lin, cells, weights, batch, dim_size))


# ---- smoothed transforms and their gradients ----

def cubical_ect_forward(
    images: _Images,
    v: _F32Array,
    lin: _F32Array,
    *,
    scale: float = DEFAULT_SCALE,
    construction: Construction = "top",
    weighted: bool = False,
    spacing: Sequence[float] | None = None,
) -> _F32Array:
    """The smoothed Euler characteristic transform of every image (or volume) of a batch.

    The cells, coordinates, heights, signs and weights are those of `cubical_ect`; each cell adds
    (-1)^dim * weight * sigmoid(scale * (t - h)) at threshold t instead of counting once its height
    h is <= t, with the float32 step of the point transform (`kelvano.compute_ect_points_forward`)
    and the sums kept in double, each cell of the result rounded once. At a very large scale the
    result is `cubical_ect`'s away from ties (a cell at a threshold adds half its weight there). As
    there, no list of cells is built: each vertex steps once per direction, weighted by the cells
    whose highest vertex it is. Runs on the calling thread.

    Parameters
    ----------
    images : array, N x n0 x n1 (images) or N x n0 x n1 x n2 (volumes)
        bool, uint8, uint16, float32 or float64; every extent but N at least 1.
    v : float32 array, ndim x D
        Directions, one per column, finite.
    lin : float32 array, T
        Thresholds, in any order.
    scale : float
        Steepness of the smoothed step.
    construction : "top" or "vertex"
        Pixels as closed squares (cubes) or as vertices.
    weighted : bool
        Weigh each cell by its pixels' values as `cubical_ect` does (the pixels must be finite);
        otherwise each weighs 1.
    spacing : sequence of floats, optional
        The size of a pixel along each axis, as for `cubical_ect`.

    Returns
    -------
    float32 array, N x T x D
        [image, threshold, direction].

    Raises
    ------
    TypeError
        An array of another type, dtype or number of dimensions; `weighted` not a bool.
    ValueError
        An unknown construction, an image extent of 0, `v` with another number of rows than the
        images have axes or with a value that is not finite, a non-finite pixel when weighted, a
        result too large to address.

    Examples
    --------
    At a large scale a ring of eight pixels has Euler characteristic 0 above every vertex:

    >>> import kelvano
    >>> from kelvano_shapes import cubical_ect_forward
    >>> ring = np.ones((1, 3, 3), np.uint8)
    >>> ring[0, 1, 1] = 0
    >>> v = kelvano.generate_2d_directions(4)
    >>> cubical_ect_forward(ring, v, np.array([-1.0, 1.0], np.float32), scale=500.0)[0]
    array([[0., 0., 0., 0.],
           [0., 0., 0., 0.]], dtype=float32)
    """
    v, _ = _stretched(images, v, spacing)
    return _native._cubical_ect_forward(images, v, lin, _construction_code(construction), _flag(weighted), scale)


def cubical_ect_forward_parallel(
    images: _Images,
    v: _F32Array,
    lin: _F32Array,
    *,
    scale: float = DEFAULT_SCALE,
    construction: Construction = "top",
    weighted: bool = False,
    spacing: Sequence[float] | None = None,
) -> _F32Array:
    """The same as `cubical_ect_forward`, on the worker pool, with the same bits.

    The same arguments, checks and result as the sequential function, whose parameters are
    described there; the workers share out the images and, within each, chunks of its layers.

    See Also
    --------
    cubical_ect_forward : the sequential function.
    """
    v, _ = _stretched(images, v, spacing)
    return _native._cubical_ect_forward_parallel(
        images, v, lin, _construction_code(construction), _flag(weighted), scale
    )


def cubical_ect_backward(
    images: _Images,
    v: _F32Array,
    lin: _F32Array,
    grad_output: _F32Array,
    *,
    scale: float = DEFAULT_SCALE,
    construction: Construction = "top",
    weighted: bool = False,
    images_grad: bool = True,
    spacing: Sequence[float] | None = None,
) -> tuple[_F32Array | None, _F32Array]:
    """The gradients of `cubical_ect_forward`: those of sum(grad_output * transform).

    A cell's height is that of its highest vertex, and so is its height gradient; for an
    axis-aligned cell that is its corner upward along every axis where the direction's component
    is positive and downward along the others (where a component is zero both corners have the
    same height, and the lower one, of lower index, is taken). The gradient with respect to the
    directions comes through the vertex heights x . v, the coordinates x being fixed
    (`cubical_coordinates`). A cell's weight is one pixel's value ("top": the largest of the
    non-zero pixels that contain it; "vertex": the largest of its corners), and that pixel receives
    its weight gradient, ties going to the lowest index. A pixel at 0 is not part of the shape. With
    "top" the transform is continuous there: rising to a small value e it adds the cells of its
    closed square (cube) that no other non-zero pixel contains, each weighing e (and gives e to
    those whose other pixels are all negative), so their weight gradients are its gradient. With
    "vertex" a cell appears at the weight of its largest corner, the transform jumps, and a zero
    pixel gets 0. Runs on the calling thread.

    Parameters
    ----------
    images, v, lin, scale, construction, weighted, spacing
        As for `cubical_ect_forward`; the gradient is that of the given `v`, through the scaling
        that `spacing` makes.
    grad_output : float32 array, N x T x D
        The upstream gradient, one entry per entry of the transform.
    images_grad : bool
        False leaves out the images' gradient (None is returned in its place): directions learnt on
        fixed images need only the vertices that carry a height, and about half the work.

    Returns
    -------
    grad_images : float32 array, the images' shape, or None
        The gradient with respect to the pixel values used as weights (at zero pixels as said
        above), and 0 everywhere when not weighted; None without `images_grad`.
    grad_v : float32 array, ndim x D
        The gradient with respect to the directions, summed over the images.

    Raises
    ------
    TypeError, ValueError
        As for `cubical_ect_forward`, and a `grad_output` of another shape than the transform.

    Examples
    --------
    >>> import kelvano
    >>> from kelvano_shapes import cubical_ect_backward
    >>> image = np.array([[[0.0, 0.5], [1.0, 0.0]]])
    >>> v = np.array([[1.0], [0.5]], np.float32)
    >>> lin = np.linspace(-1, 1, 5, dtype=np.float32)
    >>> grad_images, grad_v = cubical_ect_backward(image, v, lin, np.ones((1, 5, 1), np.float32), weighted=True)
    >>> grad_images.shape, grad_v.shape
    ((1, 2, 2), (2, 1))
    >>> cubical_ect_backward(image, v, lin, np.ones((1, 5, 1), np.float32), weighted=True,
    ...                      construction="vertex")[0][0, 0, 0]  # a zero pixel, where cells jump
    np.float32(0.0)
    """
    stretched, factors = _stretched(images, v, spacing)
    grad_images, grad_v = _native._cubical_ect_backward(
        images, stretched, lin, grad_output, _construction_code(construction), _flag(weighted), scale, _flag(images_grad)
    )
    return (grad_images if images_grad else None), _unstretched(grad_v, factors)


def cubical_ect_backward_parallel(
    images: _Images,
    v: _F32Array,
    lin: _F32Array,
    grad_output: _F32Array,
    *,
    scale: float = DEFAULT_SCALE,
    construction: Construction = "top",
    weighted: bool = False,
    images_grad: bool = True,
    spacing: Sequence[float] | None = None,
) -> tuple[_F32Array | None, _F32Array]:
    """The same as `cubical_ect_backward`, on the worker pool, with the same bits.

    The same arguments, checks and results as the sequential function, whose parameters are
    described there; the workers share out the images and, within each, its sign patterns.

    See Also
    --------
    cubical_ect_backward : the sequential function.
    """
    stretched, factors = _stretched(images, v, spacing)
    grad_images, grad_v = _native._cubical_ect_backward_parallel(
        images, stretched, lin, grad_output, _construction_code(construction), _flag(weighted), scale, _flag(images_grad)
    )
    return (grad_images if images_grad else None), _unstretched(grad_v, factors)


def _smooth_complex_arguments(cells, weights):
    families = _by_dimension(cells, "cells", (1, 2, 3), 2, np.int64)
    weights = _by_dimension(weights, "weights", (0, 1, 2, 3), 1, np.float64) if weights is not None else {}
    arrays = [families.get(dim, _NO_CELLS[dim]) for dim in (1, 2, 3)]
    return families, (*arrays, *(weights.get(dim) for dim in (0, 1, 2, 3)))


def complex_ect_forward(
    nh: _F32Array,
    lin: _F32Array,
    cells: dict[int, _I64Array],
    *,
    weights: dict[int, _F64Array] | None = None,
    scale: float = DEFAULT_SCALE,
    batch: _I64Array | None = None,
    dim_size: SupportsIndex | None = None,
) -> _F32Array:
    """The smoothed transform of complexes given by their cells, weighted or not.

    The cells, heights, signs, weights and objects are those of `complex_ect`; each cell (vertices
    included) adds (-1)^dim * weight * sigmoid(scale * (t - h)) at threshold t, with the float32
    step of the point transform and double sums rounded once, so that at a very large scale the
    result is `complex_ect`'s away from ties. On vertices, edges and triangles it is the mesh
    transform (`kelvano.compute_ect_faces_forward`) up to the rounding of its sums. Each vertex
    steps once per direction, weighted by the cells whose highest vertex it is, so tetrahedral
    meshes cost about what their vertices do. Runs on the calling thread.

    Parameters
    ----------
    nh : float32 array, N x D
        Vertex heights, [vertex, direction].
    lin : float32 array, T
        Thresholds, in any order.
    cells : dict from dimension to int64 array, m x K
        As for `complex_ect`: edges (m = 2), triangles or squares (3 or 4), tetrahedra or cubes
        (4 or 8), one per column.
    weights : dict from dimension to float64 array, optional
        The weights of the vertices (dimension 0) and of the cells of each dimension; a missing
        dimension (or None) weighs 1.
    scale : float
        Steepness of the smoothed step.
    batch : int64 array, N, optional
        Object index of each vertex; a cell belongs to the object of its first vertex.
    dim_size : int, optional
        Number of objects, at least 1; None for one more than the largest entry of `batch`.

    Returns
    -------
    float32 array, dim_size x T x D
        [object, threshold, direction].

    Raises
    ------
    TypeError, ValueError
        As for `complex_ect` (the thresholds may come in any order here).

    Examples
    --------
    A solid tetrahedron far above its highest vertex is one piece:

    >>> from kelvano_shapes import complex_ect_forward
    >>> nh = np.array([[0.0], [0.1], [0.2], [0.3]], np.float32)
    >>> edges = np.array([[0, 0, 0, 1, 1, 2], [1, 2, 3, 2, 3, 3]])
    >>> faces = np.array([[0, 0, 0, 1], [1, 1, 2, 2], [2, 3, 3, 3]])
    >>> solid = {1: edges, 2: faces, 3: np.array([[0], [1], [2], [3]])}
    >>> complex_ect_forward(nh, np.array([1.0], np.float32), solid)[0, :, 0]
    array([1.], dtype=float32)
    """
    _, arrays = _smooth_complex_arguments(cells, weights)
    return _native._complex_ect_forward(nh, lin, scale, batch, dim_size, *arrays)


def complex_ect_forward_parallel(
    nh: _F32Array,
    lin: _F32Array,
    cells: dict[int, _I64Array],
    *,
    weights: dict[int, _F64Array] | None = None,
    scale: float = DEFAULT_SCALE,
    batch: _I64Array | None = None,
    dim_size: SupportsIndex | None = None,
) -> _F32Array:
    """The same as `complex_ect_forward`, on the worker pool, with the same bits.

    The same arguments, checks and result as the sequential function, whose parameters are
    described there; the workers share out blocks of 16 directions.

    See Also
    --------
    complex_ect_forward : the sequential function.
    """
    _, arrays = _smooth_complex_arguments(cells, weights)
    return _native._complex_ect_forward_parallel(nh, lin, scale, batch, dim_size, *arrays)


def _gradients(families, native_result):
    grad_nh, *by_dimension = native_result
    return grad_nh, {dim: by_dimension[dim] for dim in (0, *sorted(families))}


def complex_ect_backward(
    nh: _F32Array,
    lin: _F32Array,
    cells: dict[int, _I64Array],
    grad_output: _F32Array,
    *,
    weights: dict[int, _F64Array] | None = None,
    scale: float = DEFAULT_SCALE,
    batch: _I64Array | None = None,
) -> tuple[_F32Array, dict[int, _F64Array]]:
    """The gradients of `complex_ect_forward`: those of sum(grad_output * transform).

    A cell's height gradient goes to its highest vertex: the vertex of greatest height in that
    direction, a NaN losing against a number and ties going to the lowest vertex index. Runs on
    the calling thread.

    Parameters
    ----------
    nh, lin, cells, weights, scale, batch
        As for `complex_ect_forward`.
    grad_output : float32 array, B x T x D
        The upstream gradient; its first extent is the number of objects (at least 1).

    Returns
    -------
    grad_nh : float32 array, N x D
        The gradient with respect to the vertex heights.
    grad_weights : dict from dimension to float64 array
        The gradient with respect to the weights of the vertices (dimension 0) and of the cells of
        every dimension in `cells`, whether `weights` gives them or not.

    Raises
    ------
    TypeError, ValueError
        As for `complex_ect_forward`, and a `grad_output` of other thresholds or directions.

    Examples
    --------
    >>> from kelvano_shapes import complex_ect_backward
    >>> nh = np.array([[0.0], [0.5]], np.float32)
    >>> grad_nh, grad_weights = complex_ect_backward(
    ...     nh, np.array([0.5], np.float32), {1: np.array([[0], [1]])}, np.ones((1, 1, 1), np.float32), scale=4.0)
    >>> sorted(grad_weights), grad_weights[1]  # the edge sits at its threshold: -sigmoid(0)
    ([0, 1], array([-0.5]))
    """
    families, arrays = _smooth_complex_arguments(cells, weights)
    return _gradients(families, _native._complex_ect_backward(nh, lin, grad_output, scale, batch, *arrays))


def complex_ect_backward_parallel(
    nh: _F32Array,
    lin: _F32Array,
    cells: dict[int, _I64Array],
    grad_output: _F32Array,
    *,
    weights: dict[int, _F64Array] | None = None,
    scale: float = DEFAULT_SCALE,
    batch: _I64Array | None = None,
) -> tuple[_F32Array, dict[int, _F64Array]]:
    """The same as `complex_ect_backward`, on the worker pool, with the same bits.

    The same arguments, checks and results as the sequential function, whose parameters are
    described there.

    See Also
    --------
    complex_ect_backward : the sequential function.
    """
    families, arrays = _smooth_complex_arguments(cells, weights)
    return _gradients(families, _native._complex_ect_backward_parallel(nh, lin, grad_output, scale, batch, *arrays))
