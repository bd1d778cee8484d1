"""PyTorch layer over kelvano: the smoothed Euler Characteristic Transforms of point clouds, graphs,
meshes and channelled point sets as differentiable functions and `torch.nn.Module` layers.

The transforms take node heights (nodes x directions). The layers compute the heights in torch as
`x @ directions`, so gradients reach the point coordinates and learnable directions through
torch's own matrix product; kelvano supplies the transform and its gradient with respect to the
heights. Tensors must be CPU tensors of the stated dtype: nothing is cast or moved to another
device, and arrays pass between torch and kelvano without copies.

Each transform and its gradient are `torch.library` custom operators in the namespace `kelvano`
(`torch.ops.kelvano.ect_points`, `torch.ops.kelvano.ect_points_backward`, and likewise `ect_edges`,
`ect_faces`, `ect_channels`) with fake-tensor implementations and autograd formulas, so
`torch.compile(model, fullgraph=True)` traces the layers without graph breaks.

The point transform has second derivatives (a gradient penalty through it works), built on the
module's derivative transform; a third derivative raises a `RuntimeError`. The graph, mesh and
channel transforms are first-order only: differentiating their gradient again
(`create_graph=True` followed by a second backward) raises a `RuntimeError` saying so.
"""
from __future__ import annotations

from typing import Any, Callable, NamedTuple, Sequence

import numpy as np
import torch
from torch import Tensor, nn

import kelvano
import kelvano_shapes
from kelvano_shapes import _backend

__all__ = [
    "ChannelECTLayer",
    "ECTLayer",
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


def _simplices(name: str, value: object, rows: int) -> Tensor:
    """Node indices of edges (rows=2) or triangles (rows=3), one per column; their range is
    checked by the operator (`_check_node_indices`), which sees the values."""
    simplices = _checked(name, value, torch.int64, (2,))
    if simplices.shape[0] != rows:
        raise ValueError(f"argument '{name}': expected {rows} rows, got shape {tuple(simplices.shape)}")
    return simplices


def _check_node_indices(name: str, simplices: Tensor, n: int) -> None:
    """kelvano would end in InternalFailure, a BaseException that training code does not expect,
    on a node index out of range, so the indices are checked here first."""
    if simplices.numel() and (int(simplices.min()) < 0 or int(simplices.max()) >= n):
        raise ValueError(f"argument '{name}': node indices must lie in [0, {n})")


def _nodes(nh: object, batch: object) -> tuple[Tensor, Tensor]:
    nh_t = _checked("nh", nh, torch.float32, (2,))
    return nh_t, _node_index("batch", batch, nh_t.shape[0])


def _thresholds(lin: object) -> Tensor:
    lin_t = _checked("lin", lin, torch.float32, (1,))
    if lin_t.requires_grad and torch.is_grad_enabled():
        raise ValueError("argument 'lin': the transforms have no gradient with respect to the thresholds")
    return lin_t


def _array(tensor: Tensor) -> np.ndarray:
    """The tensor's memory as a NumPy array (no copy; kelvano reads any strides)."""
    return tensor.detach().numpy()


def _heights_gradient(function: Callable[..., np.ndarray], tensors: Sequence[Tensor], scale: float) -> Tensor:
    """function(*arrays, scale) for a kelvano gradient whose tensors are (nh, ..., grad_output);
    with no objects the gradient is zero (the module insists on at least one object)."""
    nh, grad_output = tensors[0], tensors[-1]
    if grad_output.shape[0] == 0:
        return torch.zeros_like(nh, memory_format=torch.contiguous_format)
    return torch.from_numpy(function(*map(_array, tensors), scale))


class _Transform(NamedTuple):
    """One transform as a pair of custom operators: `kelvano::<name>(nh, *indices, lin, *counts,
    scale)` and its gradient with respect to nh, `kelvano::<name>_backward(nh, *indices, lin,
    grad_output, scale)`. `forward` and `backward` are the module's functions with those
    arguments (as NumPy arrays); they are the only place each transform calls kelvano."""

    name: str
    indices: tuple[str, ...]  # int64 tensors between nh and lin
    counts: tuple[str, ...]  # integers after lin; the first is dim_size, the number of objects
    forward: Callable[..., np.ndarray]
    backward: Callable[..., np.ndarray]
    # The module's derivative transform (sums of bumps (1 - s) * s) and its gradient, with the
    # forward's arguments: given for the point transform, whose second derivatives they give.
    bumps: Callable[..., np.ndarray] | None = None
    bump_slopes: Callable[..., np.ndarray] | None = None

    def result_shape(self, nh: Tensor, lin: Tensor, counts: Sequence[int]) -> tuple[int, ...]:
        if self.name == "ect_channels":
            dim_size, max_channels = counts
            return (dim_size, nh.shape[1], lin.shape[0], max_channels)
        return (counts[0], lin.shape[0], nh.shape[1])


def _refuse(message: str) -> Callable[..., Any]:
    """An autograd formula that refuses to differentiate: the operators' derivatives end here."""

    def refuse(ctx: Any, grad: Tensor) -> tuple[None, ...]:
        raise RuntimeError(message)

    return refuse


def _first_order_only(name: str) -> str:
    return (
        f"kelvano_torch.{name} is first-order only: its gradient cannot be differentiated again "
        "(no second derivatives, such as a gradient penalty through the transform)"
    )


# Nodes x thresholds x directions elements of one block of per-node bumps (16 MiB).
_BUMP_BLOCK = 1 << 22


def _register_second_order(
    name: str, bumps: Callable[..., np.ndarray], bump_slopes: Callable[..., np.ndarray]
) -> Callable[..., tuple[Tensor | None, ...]]:
    """The autograd formula of the point transform's gradient operator, built on the module's
    derivative transform. With s the smoothed step of node i, threshold k and direction j and
    its bump p = (1 - s) * s, the gradient is

        g[i, j] = -scale * sum_k grad_output[batch[i], k, j] * p[i, k, j],

    so (g[i, j] depending on nh[i, j] alone, and linearly on grad_output)
        dg/dnh applied to w:          w[i, j] * -scale * sum_k grad_output[batch[i], k, j] * dp/dnh,
                                      where the sum is the derivative transform's gradient;
        dg/dgrad_output applied to w: -scale * sum_{i in object b} w[i, j] * p[i, k, j], a sum
                                      weighted per node, which the module does not offer: the
                                      derivative transform with one object per node gives the
                                      bumps of a block of nodes, and torch weighs and adds them.
    Both are operators, whose own derivatives are refused (no third order). `bumps` and
    `bump_slopes` are the module's derivative transform and its gradient."""
    slopes_op = torch.library.custom_op(
        f"kelvano::{name}_bump_slopes",
        lambda *args: _heights_gradient(bump_slopes, args[:-1], args[-1]),
        mutates_args=(),
        schema="(Tensor nh, Tensor batch, Tensor lin, Tensor grad_output, float scale) -> Tensor",
    )

    def weighted_bumps(nh: Tensor, batch: Tensor, lin: Tensor, weights: Tensor, dim_size: int, scale: float) -> Tensor:
        out = nh.new_zeros((dim_size, lin.shape[0], nh.shape[1]))
        block = max(1, _BUMP_BLOCK // max(1, lin.shape[0] * nh.shape[1]))
        for start in range(0, nh.shape[0], block):
            nodes = slice(start, start + block)
            count = nh[nodes].shape[0]
            per_node = bumps(_array(nh[nodes]), np.arange(count, dtype=np.int64), _array(lin), count, scale)
            out.index_add_(0, batch[nodes], torch.from_numpy(per_node) * weights[nodes, None, :])
        return out

    bumps_op = torch.library.custom_op(
        f"kelvano::{name}_weighted_bumps",
        weighted_bumps,
        mutates_args=(),
        schema="(Tensor nh, Tensor batch, Tensor lin, Tensor weights, SymInt dim_size, float scale) -> Tensor",
    )
    slopes_op.register_fake(lambda nh, *_: nh.new_empty(nh.shape))
    bumps_op.register_fake(lambda nh, _, lin, __, dim_size, ___: nh.new_empty((dim_size, lin.shape[0], nh.shape[1])))
    third_order = _refuse(
        f"kelvano_torch.{name} has no third derivative: its second derivative cannot be differentiated again"
    )
    slopes_op.register_autograd(third_order)
    bumps_op.register_autograd(third_order)

    def second_order(ctx: Any, grad: Tensor) -> tuple[Tensor | None, ...]:
        nh, batch, lin, grad_output = ctx.saved_tensors
        neg_scale = -ctx.scale
        by_nh = by_grad_output = None
        if ctx.needs_input_grad[0]:
            by_nh = grad * slopes_op(nh, batch, lin, grad_output, ctx.scale) * neg_scale
        if ctx.needs_input_grad[3]:
            by_grad_output = bumps_op(nh, batch, lin, grad, grad_output.shape[0], ctx.scale) * neg_scale
        return by_nh, None, None, by_grad_output, None

    return second_order


def _register(transform: _Transform) -> Callable[..., Tensor]:
    """Defines the transform's two operators with their fake-tensor implementations and
    autograd formulas; returns the forward operator."""
    name, indices, counts = transform.name, transform.indices, transform.counts
    index_schema = "".join(f"Tensor {index}, " for index in indices)
    count_schema = "".join(f"SymInt {count}, " for count in counts)
    forward_schema = f"(Tensor nh, {index_schema}Tensor lin, {count_schema}float scale) -> Tensor"
    backward_schema = f"(Tensor nh, {index_schema}Tensor lin, Tensor grad_output, float scale) -> Tensor"
    tensor_count = 2 + len(indices)  # nh, indices, lin: the tensors saved for the gradient

    def forward_kernel(*args: Any) -> Tensor:
        tensors, numbers, scale = args[:tensor_count], args[tensor_count:-1], args[-1]
        nh: Tensor = tensors[0]
        for index_name, index in zip(indices, tensors[1:-1]):
            if index_name in ("edge_index", "face"):
                _check_node_indices(index_name, index, nh.shape[0])
        if numbers[0] == 0 and nh.shape[0] == 0:
            # No objects and no nodes: the module insists on dim_size >= 1.
            return nh.new_zeros(transform.result_shape(nh, tensors[-1], numbers))
        return torch.from_numpy(transform.forward(*map(_array, tensors), *numbers, scale))

    def forward_fake(*args: Any) -> Tensor:
        nh: Tensor = args[0]
        lin: Tensor = args[tensor_count - 1]
        return nh.new_empty(transform.result_shape(nh, lin, args[tensor_count:-1]))

    def backward_kernel(*args: Any) -> Tensor:
        return _heights_gradient(transform.backward, args[:-1], args[-1])

    def backward_fake(nh: Tensor, *_: Any) -> Tensor:
        return nh.new_empty(nh.shape)

    forward_op = torch.library.custom_op(f"kelvano::{name}", forward_kernel, mutates_args=(), schema=forward_schema)
    backward_op = torch.library.custom_op(
        f"kelvano::{name}_backward", backward_kernel, mutates_args=(), schema=backward_schema
    )
    forward_op.register_fake(forward_fake)
    backward_op.register_fake(backward_fake)

    def save(ctx: Any, inputs: tuple[Any, ...], output: Tensor) -> None:
        ctx.save_for_backward(*inputs[:tensor_count])
        ctx.scale = inputs[-1]

    def save_all(ctx: Any, inputs: tuple[Any, ...], output: Tensor) -> None:
        ctx.save_for_backward(*inputs[:-1])
        ctx.scale = inputs[-1]

    def gradient(ctx: Any, grad: Tensor) -> tuple[Tensor | None, ...]:
        others = (None,) * (tensor_count - 1 + len(counts) + 1)
        if not ctx.needs_input_grad[0]:
            return (None, *others)
        return (backward_op(*ctx.saved_tensors, grad, ctx.scale), *others)

    forward_op.register_autograd(gradient, setup_context=save)
    if transform.bumps is None or transform.bump_slopes is None:
        backward_op.register_autograd(_refuse(_first_order_only(name)))
    else:
        second_order = _register_second_order(name, transform.bumps, transform.bump_slopes)
        backward_op.register_autograd(second_order, setup_context=save_all)
    return forward_op


# The module's calls, one line per transform and direction. Every transform runs on all cores
# (graphs and meshes through kelvano_shapes); the channel backward has no parallel twin.
_points_op = _register(
    _Transform(
        "ect_points",
        ("batch",),
        ("dim_size",),
        lambda *args: kelvano.compute_ect_points_forward_parallel(*args),
        lambda *args: kelvano.compute_ect_points_backward_parallel(*args),
        lambda *args: kelvano.compute_ect_points_derivative_forward(*args),
        lambda *args: kelvano.compute_ect_points_derivative_backward(*args),
    )
)
_edges_op = _register(
    _Transform(
        "ect_edges",
        ("batch", "edge_index"),
        ("dim_size",),
        lambda *args: kelvano_shapes.ect_edges_forward_parallel(*args),
        lambda *args: kelvano_shapes.ect_edges_backward_parallel(*args),
    )
)
_faces_op = _register(
    _Transform(
        "ect_faces",
        ("batch", "edge_index", "face"),
        ("dim_size",),
        lambda *args: kelvano_shapes.ect_faces_forward_parallel(*args),
        lambda *args: kelvano_shapes.ect_faces_backward_parallel(*args),
    )
)
_channels_op = _register(
    _Transform(
        "ect_channels",
        ("batch", "channels"),
        ("dim_size", "max_channels"),
        lambda *args: kelvano.compute_ect_channels_forward_parallel(*args),
        lambda *args: kelvano.compute_ect_channels_backward(*args),
    )
)


def ect_points(nh: Tensor, batch: Tensor, lin: Tensor, dim_size: int, scale: float = _backend.DEFAULT_SCALE) -> Tensor:
    """Differentiable smoothed point transform, dim_size x len(lin) x D.

    out[b, k, j] is the sum, over the nodes i of object b, of the smoothed step
    sigmoid(scale * (lin[k] - nh[i, j])). Differentiable twice with respect to nh (a third
    derivative raises a RuntimeError).

    Parameters
    ----------
    nh
        N x D float32 node heights (node, direction); the gradient flows to it.
    batch
        N int64 object indices, each in [0, dim_size).
    lin
        Float32 thresholds (see `thresholds`); they get no gradient, and one that requires
        grad is refused.
    dim_size
        The number of objects; 0 is allowed when there are no nodes (an empty result).
    scale
        Steepness of the smoothed step.
    """
    nh, batch = _nodes(nh, batch)
    return _points_op(nh, batch, _thresholds(lin), dim_size, scale)


def ect_edges(
    nh: Tensor, batch: Tensor, edge_index: Tensor, lin: Tensor, dim_size: int, scale: float = _backend.DEFAULT_SCALE
) -> Tensor:
    """Differentiable smoothed graph transform (nodes minus edges), dim_size x len(lin) x D.

    An edge counts as a node at the height of its higher endpoint, in the object of its first
    endpoint; its gradient goes to the endpoint that gave it its height. First-order only.

    Parameters
    ----------
    nh, batch, lin, dim_size, scale
        As in `ect_points`.
    edge_index
        2 x E int64 node indices, one edge per column, each in [0, N).
    """
    nh, batch = _nodes(nh, batch)
    edge_index = _simplices("edge_index", edge_index, 2)
    return _edges_op(nh, batch, edge_index, _thresholds(lin), dim_size, scale)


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
        As in `ect_points`.
    edge_index
        2 x E int64 node indices of the edges, one per column.
    face
        3 x F int64 node indices of the triangles, one per column.
    """
    nh, batch = _nodes(nh, batch)
    edge_index = _simplices("edge_index", edge_index, 2)
    face = _simplices("face", face, 3)
    return _faces_op(nh, batch, edge_index, face, _thresholds(lin), dim_size, scale)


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
        As in `ect_points`.
    channels
        N int64 channel indices, each in [0, max_channels).
    max_channels
        The number of channels.
    """
    nh, batch = _nodes(nh, batch)
    channels = _node_index("channels", channels, nh.shape[0])
    return _channels_op(nh, batch, channels, _thresholds(lin), dim_size, max_channels, scale)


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
    """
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
        forward pass (so they cannot drift in length), fixed ones are used as given.

        A learnable direction of zero length has no unit direction; it raises a RuntimeError
        instead of filling the result with NaN. (An asynchronous assertion, which
        `torch.compile` keeps in the graph.)"""
        v = _checked("directions", self.directions, torch.float32, (2,))
        if not self.learnable:
            return v
        norms = v.norm(dim=0, keepdim=True)
        torch._assert_async(
            (norms > 0).all(), "a learnable direction has zero length and cannot be scaled to unit length"
        )
        unit: Tensor = v / norms
        return unit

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
    index unless given; one object when `batch` is None or empty)."""
    if batch is None:
        return torch.zeros(n, dtype=torch.int64), 1 if dim_size is None else dim_size
    batch_t = _checked("batch", batch, torch.int64, (1,))
    if dim_size is None:
        dim_size = int(batch_t.max()) + 1 if batch_t.numel() else 1
    return batch_t, dim_size


class ECTLayer(_DirectionalLayer):
    """Smoothed Euler Characteristic Transform of a batch of point clouds, graphs or meshes.

    The layer computes node heights `x @ directions` and their smoothed transform at `resolution`
    thresholds from -radius to radius; the result is objects x resolution x D. Gradients reach
    `x` and, if learnable, the directions. Point clouds have second derivatives too (a gradient
    penalty through the layer works); graphs and meshes are first-order only, and a second
    derivative through them raises a RuntimeError. `torch.compile(layer, fullgraph=True)` traces
    the layer whole.

    Parameters
    ----------
    directions
        P x D float32 tensor, one direction per column (see `directions`). It is
        copied into the layer.
    radius
        The thresholds run from -radius to radius; choose it at least as large as the
        largest absolute height x . direction of your data.
    resolution
        The number of thresholds.
    scale
        Steepness of the smoothed step sigmoid(scale * (threshold - height)); larger is
        closer to the hard count, with steeper (and sparser) gradients.
    learnable
        If True the directions are an `nn.Parameter`, scaled to unit length in every
        forward pass (a direction that reaches zero length raises a RuntimeError); if False
        they are a buffer used as given.
    """

    def __init__(
        self,
        directions: Tensor,
        radius: float = 1.0,
        resolution: int = 64,
        scale: float = _backend.DEFAULT_SCALE,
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
        """The transforms of the objects in `x`, objects x resolution x D.

        Parameters
        ----------
        x
            Float32 points, either B x N x P, a stack of B clouds of N points each (then no
            other argument is needed; B may be 0, giving a 0 x resolution x D result), or
            N x P, the nodes of all objects stacked.
        batch
            For N x P points, the object of each node (int64, N); None puts all nodes in
            one object.
        edge_index
            2 x E int64 node indices of a graph's edges: the transform counts
            nodes minus edges.
        face
            3 x F int64 node indices of triangles (needs `edge_index`): nodes minus edges
            plus faces.
        dim_size
            The number of objects; by default one more than the largest `batch`
            entry (the number of clouds for a stack, which it must equal if given).
        """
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
    """Smoothed point transform per object and channel: objects x D x resolution x max_channels.

    Note the layout: the direction axis comes before the threshold axis (`ECTLayer` gives
    objects x resolution x D). Each channel's points are transformed as a separate point set.
    First-order only: a second derivative through the layer raises a RuntimeError.

    Parameters
    ----------
    directions
        P x D float32 tensor, one direction per column (see `directions`).
    max_channels
        The number of channels; every channel index lies in [0, max_channels).
    radius
        The thresholds run from -radius to radius.
    resolution
        The number of thresholds.
    scale
        Steepness of the smoothed step (the default, 500, is close to a hard count).
    learnable
        If True the directions are an `nn.Parameter` kept at unit length (zero
        length raises a RuntimeError); if False a buffer used as given.
    """

    def __init__(
        self,
        directions: Tensor,
        max_channels: int,
        radius: float = 1.0,
        resolution: int = 64,
        scale: float = _backend.DEFAULT_CHANNEL_SCALE,
        learnable: bool = False,
    ):
        super().__init__(directions, radius, resolution, scale, learnable)
        self.max_channels = max_channels

    def extra_repr(self) -> str:
        return f"{super().extra_repr()}, max_channels={self.max_channels}"

    def forward(self, x: Tensor, batch: Tensor | None, channels: Tensor, dim_size: int | None = None) -> Tensor:
        """The transforms per object and channel, objects x D x resolution x max_channels.

        Parameters
        ----------
        x
            N x P float32 points of all objects, stacked.
        batch
            The object of each point (int64, N), or None for one object.
        channels
            The channel of each point (int64, N).
        dim_size
            The number of objects; by default one more than the largest `batch` entry.
        """
        nh = self._heights(x, (2,))
        batch, dim_size = _objects(batch, x.shape[0], dim_size)
        return ect_channels(nh, batch, channels, self.thresholds, dim_size, self.max_channels, self.scale)
