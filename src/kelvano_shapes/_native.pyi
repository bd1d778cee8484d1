"""The native functions of kelvano_shapes."""
from typing import SupportsFloat, SupportsIndex

import numpy as np
import numpy.typing as npt

__all__: list[str]

_F32Array = npt.NDArray[np.float32]
_I32Array = npt.NDArray[np.int32]
_I64Array = npt.NDArray[np.int64]
_Count = SupportsIndex
_Real = SupportsFloat | SupportsIndex

def exact_ect(
    nh: _F32Array,
    lin: _F32Array,
    batch: _I64Array | None = None,
    edge_index: _I64Array | None = None,
    face: _I64Array | None = None,
    dim_size: _Count | None = None,
) -> _I32Array:
    """Exact Euler characteristic curves, (object, threshold, direction), on the calling thread."""

def exact_ect_parallel(
    nh: _F32Array,
    lin: _F32Array,
    batch: _I64Array | None = None,
    edge_index: _I64Array | None = None,
    face: _I64Array | None = None,
    dim_size: _Count | None = None,
) -> _I32Array:
    """exact_ect on the worker pool: the same counts."""

def ect_edges_forward_parallel(
    nh: _F32Array, batch: _I64Array, edge_index: _I64Array, lin: _F32Array, dim_size: _Count, scale: _Real = 50.0
) -> _F32Array:
    """kelvano.compute_ect_edges_forward on the worker pool: the same bits."""

def ect_edges_backward_parallel(
    nh: _F32Array, batch: _I64Array, edge_index: _I64Array, lin: _F32Array, grad_output: _F32Array, scale: _Real = 50.0
) -> _F32Array:
    """kelvano.compute_ect_edges_backward on the worker pool: the same bits."""

def ect_faces_forward_parallel(
    nh: _F32Array,
    batch: _I64Array,
    edge_index: _I64Array,
    face: _I64Array,
    lin: _F32Array,
    dim_size: _Count,
    scale: _Real = 50.0,
) -> _F32Array:
    """kelvano.compute_ect_faces_forward on the worker pool: the same bits."""

def ect_faces_backward_parallel(
    nh: _F32Array,
    batch: _I64Array,
    edge_index: _I64Array,
    face: _I64Array,
    lin: _F32Array,
    grad_output: _F32Array,
    scale: _Real = 50.0,
) -> _F32Array:
    """kelvano.compute_ect_faces_backward on the worker pool: the same bits."""
