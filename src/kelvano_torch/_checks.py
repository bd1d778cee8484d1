"""The argument checks of the functions and layers: each refuses a wrong argument by name with a
TypeError or ValueError before any work, and hands on the tensor itself (nothing is cast or
moved here)."""
from __future__ import annotations

import torch
from torch import Tensor

# Coordinates, heights, directions and thresholds; the kernels compute in float32, and float64
# passes through them as float32 (see `_functional.in_float32`).
FLOATS = (torch.float32, torch.float64)
INDICES = (torch.int64,)


def checked(name: str, value: object, dtypes: tuple[torch.dtype, ...], ndims: tuple[int, ...]) -> Tensor:
    """`value` itself if it is a dense CPU tensor of one of `dtypes` with one of `ndims` dimensions."""
    if not isinstance(value, Tensor):
        raise TypeError(f"argument '{name}': expected a torch.Tensor, got {type(value).__qualname__}")
    if value.device.type != "cpu":
        raise ValueError(f"argument '{name}': expected a CPU tensor, got one on {value.device}")
    # A nested tensor of the strided layout claims torch.strided, so the layout alone does not
    # tell it apart; torch's own error about it ("NestedTensorImpl doesn't support sizes") names
    # no argument.
    if value.is_nested:
        raise ValueError(f"argument '{name}': expected a dense (strided) tensor, got a nested tensor")
    if value.layout != torch.strided:
        raise ValueError(f"argument '{name}': expected a dense (strided) tensor, got {value.layout}")
    if value.dtype not in dtypes:
        wanted = " or ".join(map(str, dtypes))
        raise TypeError(f"argument '{name}': expected dtype {wanted}, got {value.dtype}")
    if value.dim() not in ndims:
        wanted = " or ".join(map(str, ndims))
        raise ValueError(f"argument '{name}': expected {wanted} dimensions, got shape {tuple(value.shape)}")
    return value


def node_index(name: str, value: object, n: int) -> Tensor:
    """An int64 vector with one entry per node (`batch`, `channels`)."""
    index = checked(name, value, INDICES, (1,))
    if index.shape[0] != n:
        raise ValueError(f"argument '{name}': expected {n} entries (one per node), got {index.shape[0]}")
    return index


def simplices(name: str, value: object, rows: int) -> Tensor:
    """Node indices of edges (rows=2) or triangles (rows=3), one per column; their range is
    checked by the operator (`check_node_indices`), which sees the values."""
    checked_simplices = checked(name, value, INDICES, (2,))
    if checked_simplices.shape[0] != rows:
        # Graph and mesh libraries hold one simplex per row: say how to pass such an array.
        hint = f"; {name} one per row need transposing: pass {name}.T" if checked_simplices.shape[1] == rows else ""
        raise ValueError(
            f"argument '{name}': expected {rows} rows (one per vertex), got shape {tuple(checked_simplices.shape)}{hint}"
        )
    return checked_simplices


def check_node_indices(name: str, simplices: Tensor, n: int) -> None:
    """kelvano would end in InternalFailure, a BaseException that training code does not expect,
    on a node index out of range, so the indices are checked here first."""
    if simplices.numel() and (int(simplices.min()) < 0 or int(simplices.max()) >= n):
        raise ValueError(f"argument '{name}': node indices must lie in [0, {n})")


def nodes(nh: object, batch: object) -> tuple[Tensor, Tensor]:
    nh_t = checked("nh", nh, FLOATS, (2,))
    return nh_t, node_index("batch", batch, nh_t.shape[0])


def thresholds(lin: object) -> Tensor:
    lin_t = checked("lin", lin, FLOATS, (1,))
    if lin_t.requires_grad and torch.is_grad_enabled():
        raise ValueError("argument 'lin': the transforms have no gradient with respect to the thresholds")
    return lin_t


def objects(batch: object, n: int, dim_size: int | None) -> tuple[Tensor, int]:
    """The checked object index of n nodes and the number of objects (one more than the largest
    index unless given; one object when `batch` is None or empty)."""
    if batch is None:
        return torch.zeros(n, dtype=torch.int64), 1 if dim_size is None else dim_size
    batch_t = checked("batch", batch, INDICES, (1,))
    if dim_size is None:
        dim_size = int(batch_t.max()) + 1 if batch_t.numel() else 1
    return batch_t, dim_size


# Pixels and voxels: a pixel is part of the shape when it is non-zero, and a floating one can
# carry a gradient as a weight (float64 passes through the float32 kernels, as heights do).
PIXELS = (torch.bool, torch.uint8, torch.float32, torch.float64)
# The constructions of the image transforms, numbered as the operators take them.
CONSTRUCTIONS = ("top", "vertex")
# The vertices of a cell of each dimension: edges; triangles or squares; tetrahedra or cubes.
CELL_ROWS = {1: (2,), 2: (3, 4), 3: (4, 8)}


def construction(value: object) -> int:
    """The code of a construction's name, its index in CONSTRUCTIONS."""
    if not isinstance(value, str) or value not in CONSTRUCTIONS:
        raise ValueError(f"construction must be 'top' or 'vertex', got {value!r}")
    return CONSTRUCTIONS.index(value)


def flag(name: str, value: object) -> bool:
    if not isinstance(value, bool):
        raise TypeError(f"{name} must be a bool, got {type(value).__qualname__}")
    return value


def images(value: object, v: Tensor) -> Tensor:
    """N x n0 x n1 images or N x n0 x n1 x n2 volumes with one axis per row of the directions `v`
    (the pixel extents, at least 1, are checked by kelvano_shapes)."""
    images_t = checked("images", value, PIXELS, (3, 4))
    if v.shape[0] != images_t.dim() - 1:
        raise ValueError(
            f"argument 'v': expected one row per axis of the images ({images_t.dim() - 1}), got shape {tuple(v.shape)}"
        )
    return images_t


def _keys(name: str, mapping: object, dims: tuple[int, ...]) -> dict[int, object]:
    if not isinstance(mapping, dict):
        got = type(mapping).__qualname__
        raise TypeError(f"argument '{name}': expected a dict from dimension to torch.Tensor, got {got}")
    for dim in mapping:
        if dim not in dims or isinstance(dim, bool):
            keys = ", ".join(map(str, dims))
            raise ValueError(f"argument '{name}': the key {dim!r} is no dimension; the keys are {keys}")
    return mapping


def cells(value: object) -> tuple[Tensor, Tensor, Tensor]:
    """The cells of dimensions 1, 2 and 3, one per column, as int64 tensors; a dimension that is
    not given has no cells (rows x 0). Their vertex indices are checked by kelvano_shapes, which
    sees the values."""
    given = _keys("cells", value, tuple(CELL_ROWS))
    families = []
    for dim, rows in CELL_ROWS.items():
        if dim not in given:
            families.append(torch.zeros((rows[0], 0), dtype=torch.int64))
            continue
        name = f"cells[{dim}]"
        family = checked(name, given[dim], INDICES, (2,))
        if family.shape[0] not in rows:
            wanted = " or ".join(map(str, rows))
            hint = f"; cells one per row need transposing: pass {name}.T" if family.shape[1] in rows else ""
            raise ValueError(
                f"argument '{name}': expected {wanted} rows (one per vertex), got shape {tuple(family.shape)}{hint}"
            )
        families.append(family)
    return families[0], families[1], families[2]


def cell_weights(value: object, counts: tuple[int, ...]) -> tuple[Tensor | None, ...]:
    """The weights of the vertices and of the cells of dimensions 1 to 3 (`counts` of each), None
    where not given."""
    if value is None:
        return (None,) * len(counts)
    given = _keys("weights", value, tuple(range(len(counts))))
    found: list[Tensor | None] = []
    for dim, count in enumerate(counts):
        if dim not in given:
            found.append(None)
            continue
        weights = checked(f"weights[{dim}]", given[dim], FLOATS, (1,))
        if weights.shape[0] != count:
            what = "vertex" if dim == 0 else f"cell of dimension {dim}"
            raise ValueError(
                f"argument 'weights[{dim}]': expected {count} entries (one per {what}), got {weights.shape[0]}"
            )
        found.append(weights)
    return tuple(found)
