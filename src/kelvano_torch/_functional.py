"""The functional API: the transforms of node heights as differentiable functions, and the
direction and threshold generators."""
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
