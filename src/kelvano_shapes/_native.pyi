"""The native functions of kelvano_shapes (re-exported by the package).

The smoothed transforms of graphs and meshes are stricter about their arguments than their
kelvano twins: `batch` must have one entry per row of `nh`, vertex indices must lie in
0 .. N - 1 and a `grad_output` must have one row per threshold and one column per direction;
each is a ValueError, raised before any work.
"""
from typing import SupportsFloat, SupportsIndex

import numpy as np
import numpy.typing as npt

__all__: list[str]

# Arrays must already have exactly this element type (nothing is cast); any strides are read.
_F32Array = npt.NDArray[np.float32]
_I32Array = npt.NDArray[np.int32]
_I64Array = npt.NDArray[np.int64]
# Counts: an int or anything with __index__ (NumPy integers), 0 .. 2**64 - 1.
_Count = SupportsIndex
# scale: anything the interpreter turns into a float, rounded to float32.
_Real = SupportsFloat | SupportsIndex

def exact_ect(
    nh: _F32Array,
    lin: _F32Array,
    batch: _I64Array | None = None,
    edge_index: _I64Array | None = None,
    face: _I64Array | None = None,
    dim_size: _Count | None = None,
) -> _I32Array:
    """Exact Euler characteristic curves of complexes of vertices, edges and triangles.

    Per object, threshold t and direction: the vertices whose height is <= t, minus the edges,
    plus the triangles whose height is <= t. A simplex's height is the largest of its vertices'
    (a NaN loses against a number; a simplex of NaN heights only is never counted), and it
    belongs to the object of its first vertex. Runs on the calling thread, with the interpreter
    lock released.

    Parameters
    ----------
    nh : float32 array, N x D
        Vertex heights, [vertex, direction].
    lin : float32 array, T
        Thresholds: non-decreasing, no NaN, any spacing.
    batch : int64 array, N, optional
        Object index of each vertex; None puts every vertex in object 0.
    edge_index : int64 array, 2 x E, optional
        Column e holds the two endpoints of edge e, as row indices of `nh`; duplicates count as
        often as they appear. None for no edges.
    face : int64 array, 3 x F, optional
        Column f holds the three vertices of triangle f. None for no triangles.
    dim_size : int, optional
        Number of objects, at least 1; None for one more than the largest entry of `batch`
        (1 without `batch`).

    Returns
    -------
    int32 array, dim_size x T x D
        [object, threshold, direction], exact counts.

    Raises
    ------
    TypeError
        An argument of another type, dtype or number of dimensions.
    ValueError
        Thresholds out of order or NaN, `batch` of another length or with an entry out of
        range, a simplex array of other rows or with an index outside the rows of `nh`.

    Examples
    --------
    A filled triangle counts 1 once its highest vertex is below the threshold; its edges alone
    (a ring) count 0:

    >>> nh = np.array([[0.0], [1.0], [0.0]], np.float32)
    >>> edges = np.array([[0, 1, 2], [1, 2, 0]])
    >>> lin = np.array([-0.5, 0.5, 1.5], np.float32)
    >>> kelvano_shapes.exact_ect(nh, lin, edge_index=edges, face=np.array([[0], [1], [2]]))[0, :, 0]
    array([0, 1, 1], dtype=int32)
    >>> kelvano_shapes.exact_ect(nh, lin, edge_index=edges)[0, :, 0]
    array([0, 1, 0], dtype=int32)
    """

def exact_ect_parallel(
    nh: _F32Array,
    lin: _F32Array,
    batch: _I64Array | None = None,
    edge_index: _I64Array | None = None,
    face: _I64Array | None = None,
    dim_size: _Count | None = None,
) -> _I32Array:
    """The same as `exact_ect`, on the worker pool, with the same counts.

    The same arguments, checks and result as the sequential function, whose parameters are
    described there; each worker counts every cell for a window of directions.

    See Also
    --------
    exact_ect : the sequential function.
    """

def ect_edges_forward_parallel(
    nh: _F32Array, batch: _I64Array, edge_index: _I64Array, lin: _F32Array, dim_size: _Count, scale: _Real = 50.0
) -> _F32Array:
    """The same as `kelvano.compute_ect_edges_forward`, on all cores, with the same bits.

    Its parameters are described there; they are checked more strictly (see the module's notes),
    and the interpreter lock is released while the transform runs.

    See Also
    --------
    kelvano.compute_ect_edges_forward : the sequential function.
    """

def ect_edges_backward_parallel(
    nh: _F32Array, batch: _I64Array, edge_index: _I64Array, lin: _F32Array, grad_output: _F32Array, scale: _Real = 50.0
) -> _F32Array:
    """The same as `kelvano.compute_ect_edges_backward`, on all cores, with the same bits.

    Its parameters are described there; they are checked more strictly (see the module's notes),
    and the interpreter lock is released while the transform runs.

    See Also
    --------
    kelvano.compute_ect_edges_backward : the sequential function.
    """

def ect_faces_forward_parallel(
    nh: _F32Array,
    batch: _I64Array,
    edge_index: _I64Array,
    face: _I64Array,
    lin: _F32Array,
    dim_size: _Count,
    scale: _Real = 50.0,
) -> _F32Array:
    """The same as `kelvano.compute_ect_faces_forward`, on all cores, with the same bits.

    Its parameters are described there; they are checked more strictly (see the module's notes),
    and the interpreter lock is released while the transform runs.

    See Also
    --------
    kelvano.compute_ect_faces_forward : the sequential function.
    """

def ect_faces_backward_parallel(
    nh: _F32Array,
    batch: _I64Array,
    edge_index: _I64Array,
    face: _I64Array,
    lin: _F32Array,
    grad_output: _F32Array,
    scale: _Real = 50.0,
) -> _F32Array:
    """The same as `kelvano.compute_ect_faces_backward`, on all cores, with the same bits.

    Its parameters are described there; they are checked more strictly (see the module's notes),
    and the interpreter lock is released while the transform runs.

    See Also
    --------
    kelvano.compute_ect_faces_backward : the sequential function.
    """

# The native parts of the functions of kelvano_shapes.complexes, which check the arguments only
# Python sees and pass plain arrays and codes (construction: 0 "top", 1 "vertex"). Not in __all__.
_Pixels = npt.NDArray[np.bool_] | npt.NDArray[np.uint8] | npt.NDArray[np.uint16] | _F32Array | npt.NDArray[np.float64]
_F64Array = npt.NDArray[np.float64]

def _cubical_ect(
    images: _Pixels, v: _F32Array, lin: _F32Array, construction: _Count, weighted: _Count, float32: _Count
) -> _I32Array | _F64Array | _F32Array:
    """The native part of `kelvano_shapes.cubical_ect`: float32 (1) gives the counts or sums rounded
    to float32, as feature matrices hold them."""

def _cubical_ect_parallel(
    images: _Pixels, v: _F32Array, lin: _F32Array, construction: _Count, weighted: _Count, float32: _Count
) -> _I32Array | _F64Array | _F32Array:
    """The native part of `kelvano_shapes.cubical_ect_parallel`."""

def _image_ecc(images: _Pixels, lin: _F32Array, construction: _Count) -> _I32Array:
    """The native part of `kelvano_shapes.image_ecc`."""

def _image_ecc_parallel(images: _Pixels, lin: _F32Array, construction: _Count) -> _I32Array:
    """The native part of `kelvano_shapes.image_ecc_parallel`."""

def _complex_ect(
    nh: _F32Array,
    lin: _F32Array,
    batch: _I64Array | None = None,
    dim_size: _Count | None = None,
    edges: _I64Array | None = None,
    faces: _I64Array | None = None,
    solids: _I64Array | None = None,
    weighted: _Count | None = None,
    vertex_weights: _F64Array | None = None,
    edge_weights: _F64Array | None = None,
    face_weights: _F64Array | None = None,
    solid_weights: _F64Array | None = None,
) -> _I32Array | _F64Array:
    """The native part of `kelvano_shapes.complex_ect`: cells[1], cells[2] and cells[3] as edges,
    faces and solids, weighted (1) with weights[0] .. weights[3] or counted (0)."""

def _complex_ect_parallel(
    nh: _F32Array,
    lin: _F32Array,
    batch: _I64Array | None = None,
    dim_size: _Count | None = None,
    edges: _I64Array | None = None,
    faces: _I64Array | None = None,
    solids: _I64Array | None = None,
    weighted: _Count | None = None,
    vertex_weights: _F64Array | None = None,
    edge_weights: _F64Array | None = None,
    face_weights: _F64Array | None = None,
    solid_weights: _F64Array | None = None,
) -> _I32Array | _F64Array:
    """The native part of `kelvano_shapes.complex_ect_parallel`."""

def _cubical_coordinates(shape: _I64Array, construction: _Count) -> _F32Array:
    """The native part of `kelvano_shapes.cubical_coordinates`."""

def _complex_ect_forward(
    nh: _F32Array,
    lin: _F32Array,
    scale: _Real,
    batch: _I64Array | None = None,
    dim_size: _Count | None = None,
    edges: _I64Array | None = None,
    faces: _I64Array | None = None,
    solids: _I64Array | None = None,
    vertex_weights: _F64Array | None = None,
    edge_weights: _F64Array | None = None,
    face_weights: _F64Array | None = None,
    solid_weights: _F64Array | None = None,
) -> _F32Array:
    """The native part of `kelvano_shapes.complex_ect_forward`: cells and weights as `_complex_ect`
    takes them (no weights: each weighs 1)."""

def _complex_ect_forward_parallel(
    nh: _F32Array,
    lin: _F32Array,
    scale: _Real,
    batch: _I64Array | None = None,
    dim_size: _Count | None = None,
    edges: _I64Array | None = None,
    faces: _I64Array | None = None,
    solids: _I64Array | None = None,
    vertex_weights: _F64Array | None = None,
    edge_weights: _F64Array | None = None,
    face_weights: _F64Array | None = None,
    solid_weights: _F64Array | None = None,
) -> _F32Array:
    """The native part of `kelvano_shapes.complex_ect_forward_parallel`."""

def _complex_ect_backward(
    nh: _F32Array,
    lin: _F32Array,
    grad_output: _F32Array,
    scale: _Real,
    batch: _I64Array | None = None,
    edges: _I64Array | None = None,
    faces: _I64Array | None = None,
    solids: _I64Array | None = None,
    vertex_weights: _F64Array | None = None,
    edge_weights: _F64Array | None = None,
    face_weights: _F64Array | None = None,
    solid_weights: _F64Array | None = None,
) -> tuple[_F32Array, _F64Array, _F64Array, _F64Array, _F64Array]:
    """The native part of `kelvano_shapes.complex_ect_backward`: the gradients with respect to nh
    and to the weights of dimensions 0 to 3 (of no entries for a dimension without cells)."""

def _complex_ect_backward_parallel(
    nh: _F32Array,
    lin: _F32Array,
    grad_output: _F32Array,
    scale: _Real,
    batch: _I64Array | None = None,
    edges: _I64Array | None = None,
    faces: _I64Array | None = None,
    solids: _I64Array | None = None,
    vertex_weights: _F64Array | None = None,
    edge_weights: _F64Array | None = None,
    face_weights: _F64Array | None = None,
    solid_weights: _F64Array | None = None,
) -> tuple[_F32Array, _F64Array, _F64Array, _F64Array, _F64Array]:
    """The native part of `kelvano_shapes.complex_ect_backward_parallel`."""

def _cubical_ect_forward(
    images: _Pixels, v: _F32Array, lin: _F32Array, construction: _Count, weighted: _Count, scale: _Real
) -> _F32Array:
    """The native part of `kelvano_shapes.cubical_ect_forward`."""

def _cubical_ect_forward_parallel(
    images: _Pixels, v: _F32Array, lin: _F32Array, construction: _Count, weighted: _Count, scale: _Real
) -> _F32Array:
    """The native part of `kelvano_shapes.cubical_ect_forward_parallel`."""

def _cubical_ect_backward(
    images: _Pixels,
    v: _F32Array,
    lin: _F32Array,
    grad_output: _F32Array,
    construction: _Count,
    weighted: _Count,
    scale: _Real,
    images_grad: _Count,
) -> tuple[_F32Array, _F32Array]:
    """The native part of `kelvano_shapes.cubical_ect_backward`: the gradients with respect to the
    pixels (of no elements when images_grad is 0) and to v."""

def _cubical_ect_backward_parallel(
    images: _Pixels,
    v: _F32Array,
    lin: _F32Array,
    grad_output: _F32Array,
    construction: _Count,
    weighted: _Count,
    scale: _Real,
    images_grad: _Count,
) -> tuple[_F32Array, _F32Array]:
    """The native part of `kelvano_shapes.cubical_ect_backward_parallel`."""
