"""The functional API: the transforms of node heights, of images and volumes and of complexes
given by their cells as differentiable functions, and the direction and threshold generators."""
from __future__ import annotations

from typing import Callable

import torch
from torch import Tensor

import kelvano
from kelvano_shapes import _backend
from kelvano_torch import _checks, _operators


def in_float32(operator: Callable[..., Tensor], nh: Tensor, *args: object) -> Tensor:
    """operator(nh, *args) on the float32 kernels for float32 or float64 heights: float64 heights
    are rounded to float32 and the result comes back in their dtype. The casts are torch's own,
    so autograd carries the gradient back through them in the heights' dtype; on float32 they do
    nothing (no copy)."""
    return operator(nh.to(torch.float32), *args).to(nh.dtype)


def float32_thresholds(lin: object) -> Tensor:
    """The checked thresholds as the kernels take them: float64 ones are rounded to float32."""
    return _checks.thresholds(lin).to(torch.float32)


def ect_points(nh: Tensor, batch: Tensor, lin: Tensor, dim_size: int, scale: float = _backend.DEFAULT_SCALE) -> Tensor:
    """Differentiable smoothed point transform, dim_size x len(lin) x D.

    out[b, k, j] is the sum, over the nodes i of object b, of the smoothed step
    sigmoid(scale * (lin[k] - nh[i, j])). Differentiable twice with respect to nh (a third
    derivative raises a RuntimeError).

    The transform is computed in float32. Float64 heights and thresholds are accepted (for
    `torch.autograd.gradcheck`, or a model moved with `.double()`): they are rounded to float32,
    and the result and the gradient come back in float64 with float32's precision.

    Parameters
    ----------
    nh
        N x D float32 or float64 node heights (node, direction); the gradient flows to it, and
        the result has its dtype.
    batch
        N int64 object indices, each in [0, dim_size).
    lin
        Float32 or float64 thresholds (see `thresholds`); they get no gradient, and one that
        requires grad is refused.
    dim_size
        The number of objects; 0 is allowed when there are no nodes (an empty result).
    scale
        Steepness of the smoothed step.

    Examples
    --------
    Three nodes with heights in two directions; the first two make object 0:

    >>> import torch
    >>> import kelvano_torch as kt
    >>> nh = torch.tensor([[0.0, 0.5], [0.2, -0.5], [0.9, 0.1]], requires_grad=True)
    >>> out = kt.ect_points(nh, torch.tensor([0, 0, 1]), kt.thresholds(1.0, 5), dim_size=2)
    >>> out.shape
    torch.Size([2, 5, 2])
    >>> [round(value, 3) for value in out[0, :, 0].tolist()]  # object 0, direction 0
    [0.0, 0.0, 0.5, 2.0, 2.0]
    >>> out.sum().backward()
    >>> nh.grad.shape
    torch.Size([3, 2])
    >>> kt.ect_points(nh.double(), torch.tensor([0, 0, 1]), kt.thresholds(1.0, 5), 2).dtype
    torch.float64
    """
    nh, batch = _checks.nodes(nh, batch)
    return in_float32(_operators.points, nh, batch, float32_thresholds(lin), dim_size, scale)


def ect_edges(
    nh: Tensor, batch: Tensor, edge_index: Tensor, lin: Tensor, dim_size: int, scale: float = _backend.DEFAULT_SCALE
) -> Tensor:
    """Differentiable smoothed graph transform (nodes minus edges), dim_size x len(lin) x D.

    An edge counts as a node at the height of its higher endpoint, in the object of its first
    endpoint; its gradient goes to the endpoint that gave it its height. First-order only.

    Parameters
    ----------
    nh, batch, lin, dim_size, scale
        As in `ect_points` (float64 as there too).
    edge_index
        2 x E int64 node indices, one edge per column, each in [0, N).
    """
    nh, batch = _checks.nodes(nh, batch)
    edge_index = _checks.simplices("edge_index", edge_index, 2)
    return in_float32(_operators.edges, nh, batch, edge_index, float32_thresholds(lin), dim_size, scale)


def ect_faces(
    nh: Tensor,
    batch: Tensor,
    edge_index: Tensor,
    face: Tensor,
    lin: Tensor,
    dim_size: int,
    scale: float = _backend.DEFAULT_SCALE,
) -> Tensor:
    """Differentiable smoothed mesh transform (nodes minus edges plus faces), dim_size x len(lin) x D.

    A triangle counts at the height of its highest vertex, in the object of its first vertex; its
    gradient goes to that vertex. First-order only.

    Parameters
    ----------
    nh, batch, lin, dim_size, scale
        As in `ect_points` (float64 as there too).
    edge_index
        2 x E int64 node indices of the edges, one per column.
    face
        3 x F int64 node indices of the triangles, one per column.
    """
    nh, batch = _checks.nodes(nh, batch)
    edge_index = _checks.simplices("edge_index", edge_index, 2)
    face = _checks.simplices("face", face, 3)
    return in_float32(_operators.faces, nh, batch, edge_index, face, float32_thresholds(lin), dim_size, scale)


def ect_channels(
    nh: Tensor,
    batch: Tensor,
    channels: Tensor,
    lin: Tensor,
    dim_size: int,
    max_channels: int,
    scale: float = _backend.DEFAULT_CHANNEL_SCALE,
) -> Tensor:
    """Differentiable point transform per object and channel, dim_size x D x len(lin) x max_channels.

    The layout puts the direction axis before the threshold axis (unlike the other transforms):
    out[b, j, k, c] sums the smoothed steps of the nodes of object b in channel c. First-order
    only.

    Parameters
    ----------
    nh, batch, lin, dim_size, scale
        As in `ect_points` (float64 as there too).
    channels
        N int64 channel indices, each in [0, max_channels).
    max_channels
        The number of channels.
    """
    nh, batch = _checks.nodes(nh, batch)
    channels = _checks.node_index("channels", channels, nh.shape[0])
    lin_32 = float32_thresholds(lin)
    return in_float32(_operators.channels, nh, batch, channels, lin_32, dim_size, max_channels, scale)


def cubical_ect(
    images: Tensor,
    v: Tensor,
    lin: Tensor,
    *,
    scale: float = _backend.DEFAULT_SCALE,
    construction: str = "top",
    weighted: bool = True,
) -> Tensor:
    """Differentiable smoothed transform of images or volumes, N x len(lin) x D.

    The cells, vertex coordinates, heights, signs and weights are those of
    `kelvano_shapes.cubical_ect`: a pixel is part of the shape when it is non-zero, the grid is
    centred in [-0.5, 0.5]^ndim (`kelvano_shapes.cubical_coordinates`), and each cell adds
    (-1)^dim * weight * sigmoid(scale * (lin[k] - h)), h the height of its highest vertex along
    the direction. No list of cells is built (see `kelvano_shapes.cubical_ect_forward`).

    Gradients reach `v` through the heights of the fixed vertex coordinates (a cell's height
    gradient goes to its highest vertex, the lower corner where a direction component is 0), and
    floating images when `weighted` (a cell's weight gradient goes to the pixel that gave it its
    weight, ties to the lowest C-order index; a pixel at 0 gets the slope of the cells it would add
    with "top", and 0 with "vertex", where the transform jumps). Unweighted, the images' gradient is
    zero. First-order only.

    The transform is computed in float32: float64 images and directions are rounded to float32
    (a float64 pixel too small for float32 becomes 0 and leaves the shape), and the result, in
    float64 when either is float64 (float32 otherwise), has float32's precision, as in
    `ect_points`.

    Parameters
    ----------
    images
        N x n0 x n1 images or N x n0 x n1 x n2 volumes, bool, uint8, float32 or float64; every
        extent but N at least 1, pixels finite when weighted.
    v
        ndim x D float32 or float64 directions, one per column, finite (any length).
    lin
        Float32 or float64 thresholds (see `thresholds`), in any order; no gradient.
    scale
        Steepness of the smoothed step.
    construction
        "top" (pixels as closed squares or cubes: pixels touching at a corner are connected) or
        "vertex" (pixels as vertices, joined to their non-zero neighbours along the axes).
    weighted
        Weigh each cell by its pixels' values ("top": the largest non-zero pixel containing it;
        "vertex": the largest of its corners) instead of counting it.

    Examples
    --------
    A ring of eight pixels of weight 1 has Euler characteristic 0 above its highest vertex:

    >>> import torch
    >>> import kelvano_torch as kt
    >>> ring = torch.ones(1, 3, 3)
    >>> ring[0, 1, 1] = 0
    >>> v = kt.directions("2d", 4, dim=2).requires_grad_()
    >>> out = kt.cubical_ect(ring.requires_grad_(), v, kt.thresholds(1.0, 3), scale=500.0)
    >>> out.shape  # image, threshold, direction
    torch.Size([1, 3, 4])
    >>> [round(value, 3) for value in out[0, :, 0].tolist()]
    [0.0, 1.0, 0.0]
    >>> out.sum().backward()
    >>> ring.grad.shape, v.grad.shape
    (torch.Size([1, 3, 3]), torch.Size([2, 4]))
    >>> float(ring.grad[0, 1, 1])  # filling the hole adds a square, at the top threshold of each direction
    4.0
    """
    v = _checks.checked("v", v, _checks.FLOATS, (2,))
    images = _checks.images(images, v)
    code = _checks.construction(construction)
    weighted = _checks.flag("weighted", weighted)
    dtype = torch.float64 if torch.float64 in (images.dtype, v.dtype) else torch.float32
    pixels = images.to(torch.float32) if images.dtype == torch.float64 else images
    out = _operators.cubical(pixels, v.to(torch.float32), float32_thresholds(lin), code, weighted, float(scale))
    return out.to(dtype)


def complex_heights_ect(
    nh: Tensor,
    lin: Tensor,
    cells: dict[int, Tensor],
    weights: dict[int, Tensor] | None,
    scale: float,
    batch: Tensor | None,
    dim_size: int | None,
) -> Tensor:
    """`complex_ect` of the vertex heights `nh` (N x D), for the function and `ComplexECTLayer`."""
    nh = _checks.checked("nh", nh, _checks.FLOATS, (2,))
    families = _checks.cells(cells)
    counts = (nh.shape[0], *(family.shape[1] for family in families))
    given = _checks.cell_weights(weights, counts)
    as_float64 = [
        torch.ones(count, dtype=torch.float64) if w is None else w.to(torch.float64) for w, count in zip(given, counts)
    ]
    if batch is not None:
        _checks.node_index("batch", batch, nh.shape[0])
    batch, dim_size = _checks.objects(batch, nh.shape[0], dim_size)
    lin_32 = float32_thresholds(lin)
    return in_float32(_operators.complexes, nh, lin_32, batch, *families, *as_float64, dim_size, float(scale))


def complex_ect(
    x: Tensor,
    v: Tensor,
    lin: Tensor,
    cells: dict[int, Tensor],
    *,
    weights: dict[int, Tensor] | None = None,
    scale: float = _backend.DEFAULT_SCALE,
    batch: Tensor | None = None,
    dim_size: int | None = None,
) -> Tensor:
    """Differentiable smoothed transform of complexes given by their cells, dim_size x len(lin) x D.

    The heights are `x @ v`, computed in torch; the cells, signs, weights and objects are those
    of `kelvano_shapes.complex_ect`: each cell (vertices included) adds
    (-1)^dim * weight * sigmoid(scale * (lin[k] - h)), h the largest of its vertices' heights, to
    the object of its first vertex. This is the path for tetrahedral meshes and weighted
    complexes (`kelvano_shapes.complex_ect_forward`).

    Gradients reach `x` and `v` through torch's matrix product (a cell's height gradient goes to
    its highest vertex, ties to the lowest vertex index) and the weights that are given (a
    float32 weight gets a float32 gradient). First-order only. Computed in float32, with float64
    heights rounded to float32 and the result in their dtype, as in `ect_points`.

    Parameters
    ----------
    x
        N x P float32 or float64 vertex coordinates of all objects, stacked.
    v
        P x D directions of `x`'s dtype, one per column.
    lin
        Float32 or float64 thresholds (see `thresholds`), in any order; no gradient.
    cells
        A dict from dimension to int64 tensor, m x K, one cell per column as row indices of `x`:
        1, edges (m = 2); 2, triangles or squares (3 or 4); 3, tetrahedra or cubes (4 or 8). A
        dimension not given has no cells.
    weights
        A dict from dimension to float32 or float64 tensor: the weights of the vertices
        (dimension 0, N of them) and of the cells of each dimension (K each); a dimension not
        given (or None) weighs 1.
    scale
        Steepness of the smoothed step.
    batch
        N int64 object indices; None puts every vertex in object 0.
    dim_size
        The number of objects; by default one more than the largest `batch` entry.

    Examples
    --------
    A solid tetrahedron, with its faces and edges, is one piece above its highest vertex:

    >>> import torch
    >>> import kelvano_torch as kt
    >>> x = torch.tensor([[0.0, 0.0, 0.0], [0.5, 0.0, 0.0], [0.0, 0.5, 0.0], [0.0, 0.0, 0.5]], requires_grad=True)
    >>> cells = {
    ...     1: torch.tensor([[0, 0, 0, 1, 1, 2], [1, 2, 3, 2, 3, 3]]),
    ...     2: torch.tensor([[0, 0, 0, 1], [1, 1, 2, 2], [2, 3, 3, 3]]),
    ...     3: torch.tensor([[0], [1], [2], [3]]),
    ... }
    >>> weights = {3: torch.tensor([2.0], requires_grad=True)}
    >>> out = kt.complex_ect(x, kt.directions("uniform", 6, dim=3), kt.thresholds(1.0, 5), cells, weights=weights)
    >>> out.shape  # object, threshold, direction
    torch.Size([1, 5, 6])
    >>> round(float(out[0, -1, 0]), 3)  # 4 - 6 + 4 - 2 x 1
    0.0
    >>> out.sum().backward()
    >>> x.grad.shape, weights[3].grad.shape
    (torch.Size([4, 3]), torch.Size([1]))
    """
    x = _checks.checked("x", x, _checks.FLOATS, (2,))
    v = _checks.checked("v", v, _checks.FLOATS, (2,))
    if v.dtype != x.dtype:
        raise TypeError(f"argument 'v': expected dtype {x.dtype}, that of x, got {v.dtype}")
    if x.shape[1] != v.shape[0]:
        raise ValueError(f"argument 'x': points have {x.shape[1]} coordinates but the directions have {v.shape[0]}")
    return complex_heights_ect(x @ v, lin, cells, weights, scale, batch, dim_size)


def directions(
    kind: str = "uniform", num_thetas: int = 64, dim: int = 3, seed: int = 0, num_phis: int | None = None
) -> Tensor:
    """A dim x count float32 tensor of directions, one per column, from kelvano's generators.

    Parameters
    ----------
    kind
        "uniform" (seeded random unit vectors), "multiview" (evenly spaced in each coordinate
        plane), "2d" (evenly spaced in the plane; dim 2) or "spherical_grid" (num_thetas polar
        angles times num_phis azimuths on the sphere; dim 3).
    num_thetas
        The number of directions (for "spherical_grid", of polar angles).
    dim
        The dimension of the directions, the number of coordinates of the points.
    seed
        The seed of the "uniform" directions: the same seed gives the same directions.
    num_phis
        The number of azimuths of "spherical_grid" directions (required there, unused elsewhere).

    Examples
    --------
    >>> import torch
    >>> import kelvano_torch as kt
    >>> v = kt.directions("uniform", 16, dim=3, seed=0)
    >>> v.shape, v.dtype
    (torch.Size([3, 16]), torch.float32)
    >>> torch.allclose(v.norm(dim=0), torch.ones(16))  # unit vectors
    True
    >>> torch.equal(v, kt.directions("uniform", 16, dim=3, seed=0))  # the seed fixes them
    True
    >>> kt.directions("spherical_grid", 4, dim=3, num_phis=6).shape
    torch.Size([3, 24])
    """
    if kind not in _backend.DIRECTION_KINDS:
        raise ValueError(f"kind must be one of {', '.join(map(repr, _backend.DIRECTION_KINDS))}, got {kind!r}")
    return torch.from_numpy(_backend.directions(kind, num_thetas, dim, seed, num_phis))


def thresholds(radius: float, resolution: int) -> Tensor:
    """`resolution` float32 thresholds from -radius to radius (kelvano's grid).

    Parameters
    ----------
    radius
        The largest threshold; the smallest is -radius.
    resolution
        The number of thresholds.

    Examples
    --------
    >>> import kelvano_torch as kt
    >>> kt.thresholds(1.0, 5).tolist()
    [-1.0, -0.5, 0.0, 0.5, 1.0]
    """
    return torch.from_numpy(kelvano.generate_lin(radius, resolution))
