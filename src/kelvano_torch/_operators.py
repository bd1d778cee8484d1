"""The transforms as `torch.library` operators in the namespace `kelvano`: each forward and its
gradient with respect to the heights, their fake-tensor implementations and autograd formulas,
and the point transform's second-order operators; and the transforms of images and volumes and of
complexes given by their cells, with their gradients with respect to the pixels (as weights), the
directions, the heights and the cells' weights. The operators take and return float32 tensors
(the complexes' weights and their gradients are float64, as kelvano_shapes takes them).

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


def outside_dynamo(kernel: Callable[..., Any]) -> Callable[..., Any]:
    """The kernel, run outside torch.compile's frame evaluation (as custom_op runs its kernels),
    so that a compiling caller never tries to trace the NumPy calls inside. torch.compile can only
    be evaluating frames once torch._dynamo is imported, and that import costs about a second, so
    the kernel is wrapped by torch._dynamo.disable on its first call after the import; in a
    process that never compiles, it is never imported."""
    disabled: Callable[..., Any] | None = None

    def run(*args: Any) -> Any:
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
    kernel: Callable[..., Any],
    fake: Callable[..., Any],
    backward: Callable[..., Any],
    setup_context: Callable[..., None] | None = None,
) -> Callable[..., Any]:
    """Defines `kelvano::<name>` with its kernel, fake-tensor implementation and autograd formula;
    returns the operator. The tag tells torch.compile that the operator keeps the rules a custom_op
    keeps (a fresh, unaliased result; a faithful fake implementation), which the tests check with
    torch.library.opcheck."""
    _LIBRARY.define(name + schema, tags=(torch.Tag.pt2_compliant_tag,))
    qualname = f"kelvano::{name}"
    torch.library.register_fake(qualname, fake, lib=_LIBRARY)
    _LIBRARY.impl(name, outside_dynamo(kernel), "CompositeExplicitAutograd")
    torch.library.register_autograd(qualname, backward, setup_context=setup_context, lib=_LIBRARY)
    operator: Callable[..., Any] = getattr(torch.ops.kelvano, name).default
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
    """An autograd formula that refuses to differentiate: the operators' derivatives end here
    (it takes the gradients of all of an operator's results)."""

    def refuse(ctx: Any, *grads: Tensor) -> tuple[None, ...]:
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


# ---- images and volumes, and complexes given by their cells (kelvano_shapes, on all cores) ----


def _cubical_forward(images: Tensor, v: Tensor, lin: Tensor, construction: int, weighted: bool, scale: float) -> Tensor:
    result = kelvano_shapes.cubical_ect_forward_parallel(
        _array(images),
        _array(v),
        _array(lin),
        scale=scale,
        construction=_checks.CONSTRUCTIONS[construction],
        weighted=weighted,
    )
    return torch.from_numpy(result)


def _cubical_backward(
    images: Tensor,
    v: Tensor,
    lin: Tensor,
    grad_output: Tensor,
    construction: int,
    weighted: bool,
    scale: float,
    images_grad: bool,
) -> tuple[Tensor, Tensor]:
    """Both gradients; without `images_grad` the images' is empty (kelvano_shapes skips it)."""
    grad_images, grad_v = kelvano_shapes.cubical_ect_backward_parallel(
        *map(_array, (images, v, lin, grad_output)),
        scale=scale,
        construction=_checks.CONSTRUCTIONS[construction],
        weighted=weighted,
        images_grad=images_grad,
    )
    return (torch.from_numpy(grad_images) if images_grad else images.new_empty(0, dtype=torch.float32)), torch.from_numpy(grad_v)


def _cubical_backward_fake(images: Tensor, v: Tensor, *args: Any) -> tuple[Tensor, Tensor]:
    images_grad = args[-1]
    return images.new_empty(images.shape if images_grad else (0,), dtype=torch.float32), v.new_empty(v.shape)


cubical_backward = define(
    "cubical_ect_backward",
    "(Tensor images, Tensor v, Tensor lin, Tensor grad_output, int construction, bool weighted, float scale,"
    " bool images_grad) -> (Tensor, Tensor)",
    _cubical_backward,
    _cubical_backward_fake,
    _refuse(_first_order_only("cubical_ect")),
)


def _save_cubical(ctx: Any, inputs: tuple[Any, ...], output: Tensor) -> None:
    images, v, lin, ctx.construction, ctx.weighted, ctx.scale = inputs
    ctx.save_for_backward(images, v, lin)


def _cubical_gradient(ctx: Any, grad: Tensor) -> tuple[Tensor | None, ...]:
    """The gradients asked for. Unweighted, the transform does not depend on the pixel values (only
    on which are non-zero), so the images' gradient is zero and needs no call to kelvano_shapes;
    the one call gives both gradients otherwise."""
    images, v, lin = ctx.saved_tensors
    by_images, by_v = ctx.needs_input_grad[:2]
    grad_images = grad_v = None
    if by_v or (by_images and ctx.weighted):
        grad_images, grad_v = cubical_backward(
            images, v, lin, grad, ctx.construction, ctx.weighted, ctx.scale, by_images and ctx.weighted
        )
    if by_images and not ctx.weighted:
        grad_images = torch.zeros(images.shape, dtype=torch.float32)
    return (grad_images if by_images else None), (grad_v if by_v else None), None, None, None, None


cubical = define(
    "cubical_ect",
    "(Tensor images, Tensor v, Tensor lin, int construction, bool weighted, float scale) -> Tensor",
    _cubical_forward,
    lambda images, v, lin, *_: v.new_empty((images.shape[0], lin.shape[0], v.shape[1])),
    _cubical_gradient,
    _save_cubical,
)


# The operators' tensors of a complex after the heights: the thresholds, the object of each vertex,
# the cells of dimensions 1 to 3 (int64, rows x 0 when there are none) and the weights of
# dimensions 0 to 3 (float64, ones when not given: they give the bits of no weights).
_COMPLEX_SCHEMA = (
    "Tensor nh, Tensor lin, Tensor batch, Tensor cells1, Tensor cells2, Tensor cells3, "
    "Tensor weights0, Tensor weights1, Tensor weights2, Tensor weights3"
)


def _complex(tensors: Sequence[Tensor]) -> dict[str, Any]:
    """kelvano_shapes' arguments of a complex, from the operators' tensors after nh and lin."""
    batch, cells, weights = tensors[0], tensors[1:4], tensors[4:8]
    return {
        "cells": {dim: _array(family) for dim, family in enumerate(cells, 1)},
        "weights": {dim: _array(weight) for dim, weight in enumerate(weights)},
        "batch": _array(batch),
    }


def _complex_forward(nh: Tensor, lin: Tensor, *args: Any) -> Tensor:
    tensors, dim_size, scale = args[:8], args[8], args[9]
    if dim_size == 0 and nh.shape[0] == 0:
        # No objects and no vertices: kelvano_shapes insists on dim_size >= 1.
        return nh.new_zeros((0, lin.shape[0], nh.shape[1]))
    arguments = _complex(tensors)
    cells = arguments.pop("cells")
    result = kelvano_shapes.complex_ect_forward_parallel(
        _array(nh), _array(lin), cells, scale=scale, dim_size=dim_size, **arguments
    )
    return torch.from_numpy(result)


def _complex_backward(nh: Tensor, lin: Tensor, *args: Any) -> tuple[Tensor, ...]:
    tensors, grad_output, scale = args[:8], args[8], args[9]
    weights = tensors[4:8]
    if grad_output.shape[0] == 0:
        return (torch.zeros(nh.shape), *(torch.zeros(w.shape, dtype=torch.float64) for w in weights))
    arguments = _complex(tensors)
    cells = arguments.pop("cells")
    grad_nh, grad_weights = kelvano_shapes.complex_ect_backward_parallel(
        _array(nh), _array(lin), cells, _array(grad_output), scale=scale, **arguments
    )
    return (torch.from_numpy(grad_nh), *(torch.from_numpy(grad_weights[dim]) for dim in range(4)))


complex_backward = define(
    "complex_ect_backward",
    f"({_COMPLEX_SCHEMA}, Tensor grad_output, float scale) -> (Tensor, Tensor, Tensor, Tensor, Tensor)",
    _complex_backward,
    lambda nh, lin, *args: (nh.new_empty(nh.shape), *(w.new_empty(w.shape) for w in args[4:8])),
    _refuse(_first_order_only("complex_ect")),
)


def _save_complex(ctx: Any, inputs: tuple[Any, ...], output: Tensor) -> None:
    ctx.save_for_backward(*inputs[:10])
    ctx.scale = inputs[-1]


def _complex_gradient(ctx: Any, grad: Tensor) -> tuple[Tensor | None, ...]:
    """The gradients asked for, of the heights (input 0) and the weights (inputs 6 to 9), from
    one call to kelvano_shapes, which gives them all."""
    wanted = [ctx.needs_input_grad[0], *ctx.needs_input_grad[6:10]]
    if not any(wanted):
        return (None,) * 12
    grads = complex_backward(*ctx.saved_tensors, grad, ctx.scale)
    grad_nh, *grad_weights = (g if want else None for g, want in zip(grads, wanted))
    return (grad_nh, None, None, None, None, None, *grad_weights, None, None)


complexes = define(
    "complex_ect",
    f"({_COMPLEX_SCHEMA}, SymInt dim_size, float scale) -> Tensor",
    _complex_forward,
    lambda nh, lin, *args: nh.new_empty((args[8], lin.shape[0], nh.shape[1])),
    _complex_gradient,
    _save_complex,
)
