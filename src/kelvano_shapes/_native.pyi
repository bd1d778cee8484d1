"""The native functions of kelvano_shapes (re-exported by the package)."""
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
    """Exact Euler characteristic curves of complexes, dim_size x len(lin) x D, int32.

    Per object, threshold t and direction: the vertices whose height is <= t, minus the edges,
    plus the triangles whose height is <= t. A simplex's height is the largest of its vertices'
    (a NaN loses against a number; a simplex of NaN heights only is never counted) and it belongs
    to the object of its first vertex. Runs on the calling thread, without the interpreter lock.

    Parameters
    ----------
    nh
        Vertex heights, N x D.
    lin
        Thresholds: any non-decreasing float32 values (no NaN).
    batch
        The object of each vertex (N entries); None puts every vertex in object 0.
    edge_index
        Edges as 2 x E vertex indices; None for none.
    face
        Triangles as 3 x F vertex indices; None for none.
    dim_size
        Number of objects; None for one more than the largest entry of batch (1 without batch).
    """

def exact_ect_parallel(
    nh: _F32Array,
    lin: _F32Array,
    batch: _I64Array | None = None,
    edge_index: _I64Array | None = None,
    face: _I64Array | None = None,
    dim_size: _Count | None = None,
) -> _I32Array:
    """exact_ect on the worker pool, windows of directions per worker: the same counts."""

def ect_edges_forward_parallel(
    nh: _F32Array, batch: _I64Array, edge_index: _I64Array, lin: _F32Array, dim_size: _Count, scale: _Real = 50.0
) -> _F32Array:
    """kelvano.compute_ect_edges_forward on the worker pool, with the same bits."""

def ect_edges_backward_parallel(
    nh: _F32Array, batch: _I64Array, edge_index: _I64Array, lin: _F32Array, grad_output: _F32Array, scale: _Real = 50.0
) -> _F32Array:
    """kelvano.compute_ect_edges_backward on the worker pool, with the same bits."""

def ect_faces_forward_parallel(
    nh: _F32Array,
    batch: _I64Array,
    edge_index: _I64Array,
    face: _I64Array,
    lin: _F32Array,
    dim_size: _Count,
    scale: _Real = 50.0,
) -> _F32Array:
    """kelvano.compute_ect_faces_forward on the worker pool, with the same bits."""

def ect_faces_backward_parallel(
    nh: _F32Array,
    batch: _I64Array,
    edge_index: _I64Array,
    face: _I64Array,
    lin: _F32Array,
    grad_output: _F32Array,
    scale: _Real = 50.0,
) -> _F32Array:
    """kelvano.compute_ect_faces_backward on the worker pool, with the same bits."""
