"""The transforms as `torch.library` operators in the namespace `kelvano`: each forward and its
gradient with respect to the heights, their fake-tensor implementations and autograd formulas,
and the point transform's second-order operators. The operators take and return float32 tensors.

The operators are defined with `torch.library.Library.define` and given their kernels with
`Library.impl` rather than through `torch.library.custom_op`: a custom_op kernel imports
torch._dynamo on its first call (about a second, see `outside_dynamo`), which every process would
pay on its first forward pass whether it compiles or not.
"""
from __future__ import annotations

import sys
from typing import Any, Callable, NamedTuple, Sequence

import numpy as np
import torch
from torch import Tensor

import kelvano
import kelvano_shapes
from kelvano_torch import _checks

# Every operator of the package; its registrations live as long as this object.
_LIBRARY = torch.library.Library("kelvano", "FRAGMENT")


def outside_dynamo(kernel: Callable[..., Tensor]) -> Callable[..., Tensor]:
    """The kernel, run outside torch.compile's frame evaluation (as custom_op runs its kernels),
    so that a compiling caller never tries to trace the NumPy calls inside. torch.compile can only
    be evaluating frames once torch._dynamo is imported, and that import costs about a second, so
    the kernel is wrapped by torch._dynamo.disable on its first call after the import; in a
    process that never compiles, it is never imported."""
    disabled: Callable[..., Tensor] | None = None

    def run(*args: Any) -> Tensor:
        nonlocal disabled
        if disabled is None:
            dynamo = sys.modules.get("torch._dynamo")
            if dynamo is None:
                return kernel(*args)
            disabled = dynamo.disable(kernel)
        return disabled(*args)

    return run


def define(
    name: str,
    schema: str,
    kernel: Callable[..., Tensor],
    fake: Callable[..., Tensor],
    backward: Callable[..., Any],
    setup_context: Callable[..., None] | None = None,
) -> Callable[..., Tensor]:
    """Defines `kelvano::<name>` with its kernel, fake-tensor implementation and autograd formula;
    returns the operator. The tag tells torch.compile that the operator keeps the rules a custom_op
    keeps (a fresh, unaliased result; a faithful fake implementation), which the tests check with
    torch.library.opcheck."""
    _LIBRARY.define(name + schema, tags=(torch.Tag.pt2_compliant_tag,))
    qualname = f"kelvano::{name}"
    torch.library.register_fake(qualname, fake, lib=_LIBRARY)
    _LIBRARY.impl(name, outside_dynamo(kernel), "CompositeExplicitAutograd")
    torch.library.register_autograd(qualname, backward, setup_context=setup_context, lib=_LIBRARY)
    operator: Callable[..., Tensor] = getattr(torch.ops.kelvano, name).default
    return operator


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
    """One transform as a pair of operators: `kelvano::<name>(nh, *indices, lin, *counts, scale)`
    and its gradient with respect to nh, `kelvano::<name>_backward(nh, *indices, lin,
    grad_output, scale)`. `forward` and `backward` are the module's functions with those
    arguments (as NumPy arrays); they are the only place each transform calls kelvano."""

    name: str
    indices: tuple[str, ...]  # int64 tensors between nh and lin
    counts: tuple[str, ...]  # integers after lin; the first is dim_size, the number of objects
    # The result's axes in order, each named by its size: a count, "thresholds" (len(lin)) or
    # "directions" (the columns of nh).
    axes: tuple[str, ...]
    forward: Callable[..., np.ndarray]
    backward: Callable[..., np.ndarray]
    # The module's derivative transform (sums of bumps (1 - s) * s) and its gradient, with the
    # forward's arguments: given for the point transform, whose second derivatives they give.
    bumps: Callable[..., np.ndarray] | None = None
    bump_slopes: Callable[..., np.ndarray] | None = None

    def result_shape(self, nh: Tensor, lin: Tensor, counts: Sequence[int]) -> tuple[int, ...]:
        sizes = {"thresholds": lin.shape[0], "directions": nh.shape[1], **dict(zip(self.counts, counts))}
        return tuple(sizes[axis] for axis in self.axes)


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
BUMP_BLOCK = 1 << 22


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
    third_order = _refuse(
        f"kelvano_torch.{name} has no third derivative: its second derivative cannot be differentiated again"
    )
    slopes_op = define(
        f"{name}_bump_slopes",
        "(Tensor nh, Tensor batch, Tensor lin, Tensor grad_output, float scale) -> Tensor",
        lambda *args: _heights_gradient(bump_slopes, args[:-1], args[-1]),
        lambda nh, *_: nh.new_empty(nh.shape),
        third_order,
    )

    def weighted_bumps(nh: Tensor, batch: Tensor, lin: Tensor, weights: Tensor, dim_size: int, scale: float) -> Tensor:
        out = nh.new_zeros((dim_size, lin.shape[0], nh.shape[1]))
        block = max(1, BUMP_BLOCK // max(1, lin.shape[0] * nh.shape[1]))
        for start in range(0, nh.shape[0], block):
            nodes = slice(start, start + block)
            count = nh[nodes].shape[0]
            per_node = bumps(_array(nh[nodes]), np.arange(count, dtype=np.int64), _array(lin), count, scale)
            out.index_add_(0, batch[nodes], torch.from_numpy(per_node) * weights[nodes, None, :])
        return out

    bumps_op = define(
        f"{name}_weighted_bumps",
        "(Tensor nh, Tensor batch, Tensor lin, Tensor weights, SymInt dim_size, float scale) -> Tensor",
        weighted_bumps,
        lambda nh, _, lin, __, dim_size, ___: nh.new_empty((dim_size, lin.shape[0], nh.shape[1])),
        third_order,
    )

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
                _checks.check_node_indices(index_name, index, nh.shape[0])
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

    def save(ctx: Any, inputs: tuple[Any, ...], output: Tensor) -> None:
        ctx.save_for_backward(*inputs[:tensor_count])
        ctx.scale = inputs[-1]

    def save_all(ctx: Any, inputs: tuple[Any, ...], output: Tensor) -> None:
        ctx.save_for_backward(*inputs[:-1])
        ctx.scale = inputs[-1]

    if transform.bumps is None or transform.bump_slopes is None:
        backward_op = define(
            f"{name}_backward", backward_schema, backward_kernel, backward_fake, _refuse(_first_order_only(name))
        )
    else:
        second_order = _register_second_order(name, transform.bumps, transform.bump_slopes)
        backward_op = define(
            f"{name}_backward", backward_schema, backward_kernel, backward_fake, second_order, save_all
        )

    def gradient(ctx: Any, grad: Tensor) -> tuple[Tensor | None, ...]:
        others = (None,) * (tensor_count - 1 + len(counts) + 1)
        if not ctx.needs_input_grad[0]:
            return (None, *others)
        return (backward_op(*ctx.saved_tensors, grad, ctx.scale), *others)

    return define(name, forward_schema, forward_kernel, forward_fake, gradient, save)


# The module's calls, one line per transform and direction. Every transform runs on all cores
# (graphs and meshes through kelvano_shapes); the channel backward has no parallel twin.
_OBJECT_THRESHOLD_DIRECTION = ("dim_size", "thresholds", "directions")
points = _register(
    _Transform(
        "ect_points",
        ("batch",),
        ("dim_size",),
        _OBJECT_THRESHOLD_DIRECTION,
        lambda *args: kelvano.compute_ect_points_forward_parallel(*args),
        lambda *args: kelvano.compute_ect_points_backward_parallel(*args),
        lambda *args: kelvano.compute_ect_points_derivative_forward(*args),
        lambda *args: kelvano.compute_ect_points_derivative_backward(*args),
    )
)
edges = _register(
    _Transform(
        "ect_edges",
        ("batch", "edge_index"),
        ("dim_size",),
        _OBJECT_THRESHOLD_DIRECTION,
        lambda *args: kelvano_shapes.ect_edges_forward_parallel(*args),
        lambda *args: kelvano_shapes.ect_edges_backward_parallel(*args),
    )
)
faces = _register(
    _Transform(
        "ect_faces",
        ("batch", "edge_index", "face"),
        ("dim_size",),
        _OBJECT_THRESHOLD_DIRECTION,
        lambda *args: kelvano_shapes.ect_faces_forward_parallel(*args),
        lambda *args: kelvano_shapes.ect_faces_backward_parallel(*args),
    )
)
channels = _register(
    _Transform(
        "ect_channels",
        ("batch", "channels"),
        ("dim_size", "max_channels"),
        ("dim_size", "directions", "thresholds", "max_channels"),
        lambda *args: kelvano.compute_ect_channels_forward_parallel(*args),
        lambda *args: kelvano.compute_ect_channels_backward(*args),
    )
)
