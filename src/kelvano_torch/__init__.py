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


def _check_length(name: str, index: Tensor, n: int) -> None:
    if index.shape[0] != n:
        raise ValueError(f"argument '{name}': expected {n} entries (one per node), got {index.shape[0]}")


def _check_simplices(name: str, simplices: Tensor, rows: int, n: int) -> None:
    """Node indices of edges (rows=2) or triangles (rows=3): kelvano would end in InternalFailure,
    a BaseException that training code does not expect, so they are checked here."""
    if simplices.shape[0] != rows:
        raise ValueError(f"argument '{name}': expected {rows} rows, got shape {tuple(simplices.shape)}")
    if simplices.numel() and (int(simplices.min()) < 0 or int(simplices.max()) >= n):
        raise ValueError(f"argument '{name}': node indices must lie in [0, {n})")


def _array(tensor: Tensor) -> np.ndarray:
    """The tensor's memory as a NumPy array (no copy; kelvano reads any strides)."""
    return tensor.detach().numpy()


def _nodes(nh: object, batch: object) -> tuple[Tensor, Tensor]:
    nh_t = _checked("nh", nh, torch.float32, (2,))
    batch_t = _checked("batch", batch, torch.int64, (1,))
    _check_length("batch", batch_t, nh_t.shape[0])
    return nh_t, batch_t


def _thresholds(ctx: Any, lin: object, position: int) -> Tensor:
    lin_t = _checked("lin", lin, torch.float32, (1,))
    if ctx.needs_input_grad[position]:
        raise ValueError("argument 'lin': the transforms have no gradient with respect to the thresholds")
    return lin_t


class PointsTransform(torch.autograd.Function):
    """Smoothed point transform (objects x thresholds x directions) of heights `nh` (N x D), on
    all cores; its gradient with respect to `nh`, also on all cores."""

    @staticmethod
    def forward(ctx: Any, nh: Tensor, batch: Tensor, lin: Tensor, dim_size: int, scale: float) -> Tensor:
        nh, batch = _nodes(nh, batch)
        lin = _thresholds(ctx, lin, 2)
        out = kelvano.compute_ect_points_forward_parallel(_array(nh), _array(batch), _array(lin), dim_size, scale)
        ctx.save_for_backward(nh, batch, lin)
        ctx.scale = scale
        return torch.from_numpy(out)

    @staticmethod
    @once_differentiable
    def backward(ctx: Any, grad: Tensor) -> tuple[Tensor | None, None, None, None, None]:
        if not ctx.needs_input_grad[0]:
            return None, None, None, None, None
        nh, batch, lin = ctx.saved_tensors
        g = kelvano.compute_ect_points_backward_parallel(
            _array(nh), _array(batch), _array(lin), _array(grad), ctx.scale
        )
        return torch.from_numpy(g), None, None, None, None


class EdgesTransform(torch.autograd.Function):
    """Smoothed graph transform (nodes minus edges) of heights `nh`; `edge_index` is 2 x E.
    An edge's gradient goes to the endpoint that gave the edge its height."""

    @staticmethod
    def forward(
        ctx: Any, nh: Tensor, batch: Tensor, edge_index: Tensor, lin: Tensor, dim_size: int, scale: float
    ) -> Tensor:
        nh, batch = _nodes(nh, batch)
        lin = _thresholds(ctx, lin, 3)
        edge_index = _checked("edge_index", edge_index, torch.int64, (2,))
        _check_simplices("edge_index", edge_index, 2, nh.shape[0])
        out = kelvano.compute_ect_edges_forward(
            _array(nh), _array(batch), _array(edge_index), _array(lin), dim_size, scale
        )
        ctx.save_for_backward(nh, batch, edge_index, lin)
        ctx.scale = scale
        return torch.from_numpy(out)

    @staticmethod
    @once_differentiable
    def backward(ctx: Any, grad: Tensor) -> tuple[Tensor | None, None, None, None, None, None]:
        if not ctx.needs_input_grad[0]:
            return None, None, None, None, None, None
        nh, batch, edge_index, lin = ctx.saved_tensors
        g = kelvano.compute_ect_edges_backward(
            _array(nh), _array(batch), _array(edge_index), _array(lin), _array(grad), ctx.scale
        )
        return torch.from_numpy(g), None, None, None, None, None


class FacesTransform(torch.autograd.Function):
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
        edge_index = _checked("edge_index", edge_index, torch.int64, (2,))
        face = _checked("face", face, torch.int64, (2,))
        _check_simplices("edge_index", edge_index, 2, nh.shape[0])
        _check_simplices("face", face, 3, nh.shape[0])
        out = kelvano.compute_ect_faces_forward(
            _array(nh), _array(batch), _array(edge_index), _array(face), _array(lin), dim_size, scale
        )
        ctx.save_for_backward(nh, batch, edge_index, face, lin)
        ctx.scale = scale
        return torch.from_numpy(out)

    @staticmethod
    @once_differentiable
    def backward(ctx: Any, grad: Tensor) -> tuple[Tensor | None, None, None, None, None, None, None]:
        if not ctx.needs_input_grad[0]:
            return None, None, None, None, None, None, None
        nh, batch, edge_index, face, lin = ctx.saved_tensors
        g = kelvano.compute_ect_faces_backward(
            _array(nh), _array(batch), _array(edge_index), _array(face), _array(lin), _array(grad), ctx.scale
        )
        return torch.from_numpy(g), None, None, None, None, None, None


class ChannelsTransform(torch.autograd.Function):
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
        channels = _checked("channels", channels, torch.int64, (1,))
        _check_length("channels", channels, nh.shape[0])
        out = kelvano.compute_ect_channels_forward_parallel(
            _array(nh), _array(batch), _array(channels), _array(lin), dim_size, max_channels, scale
        )
        ctx.save_for_backward(nh, batch, channels, lin)
        ctx.scale = scale
        return torch.from_numpy(out)

    @staticmethod
    @once_differentiable
    def backward(ctx: Any, grad: Tensor) -> tuple[Tensor | None, None, None, None, None, None, None]:
        if not ctx.needs_input_grad[0]:
            return None, None, None, None, None, None, None
        nh, batch, channels, lin = ctx.saved_tensors
        # There is no parallel twin of the channel backward; the sequential one gives the bits.
        g = kelvano.compute_ect_channels_backward(
            _array(nh), _array(batch), _array(channels), _array(lin), _array(grad), ctx.scale
        )
        return torch.from_numpy(g), None, None, None, None, None, None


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


_GENERATORS: dict[str, Callable[[int, int, int, int | None], np.ndarray]] = {
    "uniform": lambda n, dim, seed, _: kelvano.generate_uniform_directions(n, dim, seed),
    "multiview": lambda n, dim, _seed, _phis: kelvano.generate_multiview_directions(n, dim),
    "2d": lambda n, _dim, _seed, _phis: kelvano.generate_2d_directions(n),
    "spherical_grid": lambda n, _dim, _seed, phis: kelvano.generate_spherical_grid_directions(n, phis or 1),
}
_FIXED_DIMENSION = {"2d": 2, "spherical_grid": 3}


def directions(
    kind: str = "uniform", num_thetas: int = 64, dim: int = 3, seed: int = 0, num_phis: int | None = None
) -> Tensor:
    """A dim x count float32 tensor of directions, one per column, from kelvano's generators:
    "uniform" (seeded random unit vectors), "multiview" (evenly spaced in each coordinate plane),
    "2d" (evenly spaced in the plane; dim 2) or "spherical_grid" (num_thetas polar angles times
    num_phis azimuths on the sphere; dim 3)."""
    if kind not in _GENERATORS:
        raise ValueError(f"kind must be one of {', '.join(map(repr, _GENERATORS))}, got {kind!r}")
    if _FIXED_DIMENSION.get(kind, dim) != dim:
        raise ValueError(f"{kind!r} directions have dimension {_FIXED_DIMENSION[kind]}, got dim={dim}")
    return torch.from_numpy(_GENERATORS[kind](num_thetas, dim, seed, num_phis))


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
