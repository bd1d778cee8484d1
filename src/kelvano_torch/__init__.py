"""PyTorch layer over kelvano: the smoothed Euler Characteristic Transforms of point clouds, graphs,
meshes and channelled point sets as autograd functions and `torch.nn.Module` layers.

The transforms take node heights (nodes x directions). The layers compute the heights in torch as
`x @ directions`, so gradients reach the point coordinates and learnable directions through
torch's own matrix product; kelvano supplies the transform and its gradient with respect to the
heights. Tensors must be CPU tensors of the stated dtype: nothing is cast or moved to another
device, and arrays pass between torch and kelvano without copies.
"""
from __future__ import annotations

from typing import Any, Callable, cast

import numpy as np
import torch
from torch import Tensor, nn
from torch.autograd.function import once_differentiable

import kelvano

__all__ = [
    "ChannelECTLayer",
    "ChannelsTransform",
    "ECTLayer",
    "EdgesTransform",
    "FacesTransform",
    "PointsTransform",
    "directions",
    "ect_channels",
    "ect_edges",
    "ect_faces",
    "ect_points",
    "thresholds",
]


def _checked(name: str, value: object, dtype: torch.dtype, ndims: tuple[int, ...]) -> Tensor:
    """`value` itself if it is a dense CPU tensor of `dtype` with one of `ndims` dimensions."""
    if not isinstance(value, Tensor):
        raise TypeError(f"argument '{name}': expected a torch.Tensor, got {type(value).__qualname__}")
    if value.device.type != "cpu":
        raise ValueError(f"argument '{name}': expected a CPU tensor, got one on {value.device}")
    if value.layout != torch.strided:
        raise ValueError(f"argument '{name}': expected a dense (strided) tensor, got {value.layout}")
    if value.dtype != dtype:
        raise TypeError(f"argument '{name}': expected dtype {dtype}, got {value.dtype}")
    if value.dim() not in ndims:
        wanted = " or ".join(map(str, ndims))
        raise ValueError(f"argument '{name}': expected {wanted} dimensions, got shape {tuple(value.shape)}")
    return value


def _node_index(name: str, value: object, n: int) -> Tensor:
    """An int64 vector with one entry per node (`batch`, `channels`)."""
    index = _checked(name, value, torch.int64, (1,))
    if index.shape[0] != n:
        raise ValueError(f"argument '{name}': expected {n} entries (one per node), got {index.shape[0]}")
    return index


def _simplices(name: str, value: object, rows: int, n: int) -> Tensor:
    """Node indices of edges (rows=2) or triangles (rows=3), one per column. kelvano would end in
    InternalFailure, a BaseException that training code does not expect, so they are checked here."""
    simplices = _checked(name, value, torch.int64, (2,))
    if simplices.shape[0] != rows:
        raise ValueError(f"argument '{name}': expected {rows} rows, got shape {tuple(simplices.shape)}")
    if simplices.numel() and (int(simplices.min()) < 0 or int(simplices.max()) >= n):
        raise ValueError(f"argument '{name}': node indices must lie in [0, {n})")
    return simplices


def _array(tensor: Tensor) -> np.ndarray:
    """The tensor's memory as a NumPy array (no copy; kelvano reads any strides)."""
    return tensor.detach().numpy()


def _nodes(nh: object, batch: object) -> tuple[Tensor, Tensor]:
    nh_t = _checked("nh", nh, torch.float32, (2,))
    return nh_t, _node_index("batch", batch, nh_t.shape[0])


def _thresholds(ctx: Any, lin: object, position: int) -> Tensor:
    lin_t = _checked("lin", lin, torch.float32, (1,))
    if ctx.needs_input_grad[position]:
        raise ValueError("argument 'lin': the transforms have no gradient with respect to the thresholds")
    return lin_t


class _Transform(torch.autograd.Function):
    """A kelvano transform of heights `nh` (the first input), whose forward function has stored
    in `ctx` the tensors and the kelvano backward function to give the gradient with respect to
    `nh`; the other inputs get none."""

    @staticmethod
    def run(
        ctx: Any,
        forward: Callable[..., np.ndarray],
        backward: Callable[..., np.ndarray],
        tensors: tuple[Tensor, ...],
        *counts: int,
        scale: float,
    ) -> Tensor:
        """forward(*arrays, *counts, scale) as a tensor; backward(*arrays, grad_output, scale)
        is kept for the gradient."""
        ctx.save_for_backward(*tensors)
        ctx.backward_function, ctx.scale = backward, scale
        return torch.from_numpy(forward(*map(_array, tensors), *counts, scale))

    @staticmethod
    @once_differentiable
    def backward(ctx: Any, grad: Tensor) -> tuple[Tensor | None, ...]:
        others = (None,) * (len(ctx.needs_input_grad) - 1)
        if not ctx.needs_input_grad[0]:
            return (None, *others)
        g = ctx.backward_function(*map(_array, ctx.saved_tensors), _array(grad), ctx.scale)
        return (torch.from_numpy(g), *others)


class PointsTransform(_Transform):
    """Smoothed point transform (objects x thresholds x directions) of heights `nh` (N x D), on
    all cores; its gradient with respect to `nh`, also on all cores."""

    @staticmethod
    def forward(ctx: Any, nh: Tensor, batch: Tensor, lin: Tensor, dim_size: int, scale: float) -> Tensor:
        nh, batch = _nodes(nh, batch)
        lin = _thresholds(ctx, lin, 2)
        return _Transform.run(
            ctx,
            kelvano.compute_ect_points_forward_parallel,
            kelvano.compute_ect_points_backward_parallel,
            (nh, batch, lin),
            dim_size,
            scale=scale,
        )


class EdgesTransform(_Transform):
    """Smoothed graph transform (nodes minus edges) of heights `nh`; `edge_index` is 2 x E.
    An edge's gradient goes to the endpoint that gave the edge its height."""

    @staticmethod
    def forward(
        ctx: Any, nh: Tensor, batch: Tensor, edge_index: Tensor, lin: Tensor, dim_size: int, scale: float
    ) -> Tensor:
        nh, batch = _nodes(nh, batch)
        lin = _thresholds(ctx, lin, 3)
        edge_index = _simplices("edge_index", edge_index, 2, nh.shape[0])
        return _Transform.run(
            ctx,
            kelvano.compute_ect_edges_forward,
            kelvano.compute_ect_edges_backward,
            (nh, batch, edge_index, lin),
            dim_size,
            scale=scale,
        )


class FacesTransform(_Transform):
    """Smoothed mesh transform (nodes minus edges plus faces) of heights `nh`; `edge_index` is
    2 x E and `face` 3 x F. A face's gradient goes to the vertex that gave the face its height."""

    @staticmethod
    def forward(
        ctx: Any,
        nh: Tensor,
        batch: Tensor,
        edge_index: Tensor,
        face: Tensor,
        lin: Tensor,
        dim_size: int,
        scale: float,
    ) -> Tensor:
        nh, batch = _nodes(nh, batch)
        lin = _thresholds(ctx, lin, 4)
        edge_index = _simplices("edge_index", edge_index, 2, nh.shape[0])
        face = _simplices("face", face, 3, nh.shape[0])
        return _Transform.run(
            ctx,
            kelvano.compute_ect_faces_forward,
            kelvano.compute_ect_faces_backward,
            (nh, batch, edge_index, face, lin),
            dim_size,
            scale=scale,
        )


class ChannelsTransform(_Transform):
    """Point transform per object and channel, objects x directions x thresholds x channels (the
    direction axis before the threshold axis), on all cores; `channels` gives each node's channel."""

    @staticmethod
    def forward(
        ctx: Any,
        nh: Tensor,
        batch: Tensor,
        channels: Tensor,
        lin: Tensor,
        dim_size: int,
        max_channels: int,
        scale: float,
    ) -> Tensor:
        nh, batch = _nodes(nh, batch)
        lin = _thresholds(ctx, lin, 3)
        channels = _node_index("channels", channels, nh.shape[0])
        # The channel backward has no parallel twin.
        return _Transform.run(
            ctx,
            kelvano.compute_ect_channels_forward_parallel,
            kelvano.compute_ect_channels_backward,
            (nh, batch, channels, lin),
            dim_size,
            max_channels,
            scale=scale,
        )


def ect_points(nh: Tensor, batch: Tensor, lin: Tensor, dim_size: int, scale: float = 50.0) -> Tensor:
    """Differentiable point transform of heights `nh` (N x D): dim_size x len(lin) x D."""
    return cast(Tensor, PointsTransform.apply(nh, batch, lin, dim_size, scale))


def ect_edges(
    nh: Tensor, batch: Tensor, edge_index: Tensor, lin: Tensor, dim_size: int, scale: float = 50.0
) -> Tensor:
    """Differentiable graph transform: dim_size x len(lin) x D."""
    return cast(Tensor, EdgesTransform.apply(nh, batch, edge_index, lin, dim_size, scale))


def ect_faces(
    nh: Tensor,
    batch: Tensor,
    edge_index: Tensor,
    face: Tensor,
    lin: Tensor,
    dim_size: int,
    scale: float = 50.0,
) -> Tensor:
    """Differentiable mesh transform: dim_size x len(lin) x D."""
    return cast(Tensor, FacesTransform.apply(nh, batch, edge_index, face, lin, dim_size, scale))


def ect_channels(
    nh: Tensor,
    batch: Tensor,
    channels: Tensor,
    lin: Tensor,
    dim_size: int,
    max_channels: int,
    scale: float = 500.0,
) -> Tensor:
    """Differentiable channel transform: dim_size x D x len(lin) x max_channels."""
    return cast(Tensor, ChannelsTransform.apply(nh, batch, channels, lin, dim_size, max_channels, scale))


_KINDS = ("uniform", "multiview", "2d", "spherical_grid")


def directions(
    kind: str = "uniform", num_thetas: int = 64, dim: int = 3, seed: int = 0, num_phis: int | None = None
) -> Tensor:
    """A dim x count float32 tensor of directions, one per column, from kelvano's generators:
    "uniform" (seeded random unit vectors), "multiview" (evenly spaced in each coordinate plane),
    "2d" (evenly spaced in the plane; dim 2) or "spherical_grid" (num_thetas polar angles times
    num_phis azimuths on the sphere; dim 3)."""
    if kind not in _KINDS:
        raise ValueError(f"kind must be one of {', '.join(map(repr, _KINDS))}, got {kind!r}")
    fixed = {"2d": 2, "spherical_grid": 3}.get(kind, dim)
    if fixed != dim:
        raise ValueError(f"{kind!r} directions have dimension {fixed}, got dim={dim}")
    if kind == "uniform":
        return torch.from_numpy(kelvano.generate_uniform_directions(num_thetas, dim, seed))
    if kind == "multiview":
        return torch.from_numpy(kelvano.generate_multiview_directions(num_thetas, dim))
    if kind == "2d":
        return torch.from_numpy(kelvano.generate_2d_directions(num_thetas))
    if num_phis is None:
        raise ValueError("'spherical_grid' directions need num_phis, the number of azimuths")
    return torch.from_numpy(kelvano.generate_spherical_grid_directions(num_thetas, num_phis))


def thresholds(radius: float, resolution: int) -> Tensor:
    """`resolution` float32 thresholds from -radius to radius (kelvano's grid)."""
    return torch.from_numpy(kelvano.generate_lin(radius, resolution))


class _DirectionalLayer(nn.Module):
    directions: Tensor
    thresholds: Tensor

    def __init__(self, directions: Tensor, radius: float, resolution: int, scale: float, learnable: bool):
        super().__init__()
        v = _checked("directions", directions, torch.float32, (2,)).detach().clone()
        if learnable:
            self.directions = nn.Parameter(v)
        else:
            self.register_buffer("directions", v)
        self.register_buffer("thresholds", thresholds(radius, resolution))
        self.scale = float(scale)
        self.learnable = learnable

    def unit_directions(self) -> Tensor:
        """The directions used for the heights: learnable ones are scaled to unit length in every
        forward pass (so they cannot drift in length), fixed ones are used as given."""
        v = _checked("directions", self.directions, torch.float32, (2,))
        return v / v.norm(dim=0, keepdim=True) if self.learnable else v

    def _heights(self, x: Tensor, ndims: tuple[int, ...]) -> Tensor:
        x = _checked("x", x, torch.float32, ndims)
        v = self.unit_directions()
        if x.shape[-1] != v.shape[0]:
            raise ValueError(
                f"argument 'x': points have {x.shape[-1]} coordinates but the directions have {v.shape[0]}"
            )
        _checked("thresholds", self.thresholds, torch.float32, (1,))
        return x @ v

    def extra_repr(self) -> str:
        dim, count = self.directions.shape
        return (
            f"dim={dim}, directions={count}, resolution={len(self.thresholds)}, "
            f"scale={self.scale}, learnable={self.learnable}"
        )


def _objects(batch: object, n: int, dim_size: int | None) -> tuple[Tensor, int]:
    """The checked object index of n nodes and the number of objects (one more than the largest
    index unless given; one object when `batch` is None)."""
    if batch is None:
        return torch.zeros(n, dtype=torch.int64), 1 if dim_size is None else dim_size
    batch_t = _checked("batch", batch, torch.int64, (1,))
    if dim_size is None:
        dim_size = int(batch_t.max()) + 1 if batch_t.numel() else 1
    return batch_t, dim_size


class ECTLayer(_DirectionalLayer):
    """Smoothed Euler Characteristic Transform of a batch of point clouds, graphs or meshes.

    `directions` is a P x D float32 tensor, one direction per column (see `directions()`); with
    `learnable=True` it becomes a parameter and is kept at unit length. The thresholds are
    `resolution` values from -radius to radius. The result is objects x resolution x D.

    `forward(x, batch=None, edge_index=None, face=None, dim_size=None)`:

    - x: N x P points of several objects, `batch` giving each point's object (int64, N), and
      optionally `edge_index` (2 x E) for graphs, plus `face` (3 x F) for meshes;
    - or x: B x N x P, a stack of B point clouds of N points each (no other arguments).
    """

    def __init__(
        self,
        directions: Tensor,
        radius: float = 1.0,
        resolution: int = 64,
        scale: float = 50.0,
        learnable: bool = False,
    ):
        super().__init__(directions, radius, resolution, scale, learnable)

    def forward(
        self,
        x: Tensor,
        batch: Tensor | None = None,
        edge_index: Tensor | None = None,
        face: Tensor | None = None,
        dim_size: int | None = None,
    ) -> Tensor:
        nh = self._heights(x, (2, 3))
        if x.dim() == 3:
            if batch is not None or edge_index is not None or face is not None:
                raise ValueError("argument 'x': a B x N x P stack of clouds takes no batch, edge_index or face")
            count, n = x.shape[0], x.shape[1]
            if dim_size not in (None, count):
                raise ValueError(f"dim_size must be the number of clouds in the stack ({count}), got {dim_size}")
            nh = nh.reshape(count * n, nh.shape[-1])
            batch, dim_size = torch.arange(count).repeat_interleave(n), count
        else:
            batch, dim_size = _objects(batch, x.shape[0], dim_size)
        if face is not None:
            if edge_index is None:
                raise ValueError("argument 'face': a mesh also needs its edge_index (nodes - edges + faces)")
            return ect_faces(nh, batch, edge_index, face, self.thresholds, dim_size, self.scale)
        if edge_index is not None:
            return ect_edges(nh, batch, edge_index, self.thresholds, dim_size, self.scale)
        return ect_points(nh, batch, self.thresholds, dim_size, self.scale)


class ChannelECTLayer(_DirectionalLayer):
    """Smoothed point transform per object and channel: objects x D x resolution x max_channels
    (the direction axis before the threshold axis). `forward(x, batch, channels, dim_size=None)`
    takes N x P points, their objects and their channels (int64, N each)."""

    def __init__(
        self,
        directions: Tensor,
        max_channels: int,
        radius: float = 1.0,
        resolution: int = 64,
        scale: float = 500.0,
        learnable: bool = False,
    ):
        super().__init__(directions, radius, resolution, scale, learnable)
        self.max_channels = max_channels

    def extra_repr(self) -> str:
        return f"{super().extra_repr()}, max_channels={self.max_channels}"

    def forward(self, x: Tensor, batch: Tensor | None, channels: Tensor, dim_size: int | None = None) -> Tensor:
        nh = self._heights(x, (2,))
        batch, dim_size = _objects(batch, x.shape[0], dim_size)
        return ect_channels(nh, batch, channels, self.thresholds, dim_size, self.max_channels, self.scale)
