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
