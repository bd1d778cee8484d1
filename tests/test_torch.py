"""The PyTorch layer: its custom operators and layers against a float64 pure-torch formula of the
same transforms (first and second derivatives), float64 inputs (gradcheck), torch.compile, empty
batches, argument checks, zero-copy hand-over, and a small training loop."""
import itertools
import os
import pathlib
import re

import numpy as np
import pytest
import torch

import kelvano
import kelvano_shapes
import kelvano_torch as kt
from conftest import assert_same_bits, run_python

F64 = torch.float64


@pytest.fixture(autouse=True)
def one_torch_thread():
    """The workloads here are tiny, and on a busy two-core machine every fork-join of torch's
    thread pool can cost a scheduler time slice."""
    before = torch.get_num_threads()
    torch.set_num_threads(1)
    yield
    torch.set_num_threads(before)


def steps64(heights, objects, lin, dim_size, scale):
    """Float64 point transform: out[objects[i], k, j] += sigmoid(scale * (lin[k] - heights[i, j]))."""
    s = torch.sigmoid(scale * (lin.to(F64)[None, :, None] - heights[:, None, :]))
    out = torch.zeros((dim_size, len(lin), heights.shape[1]), dtype=F64)
    return out.index_add(0, objects, s)


def transform64(kind, nh, batch, lin, dim_size, scale, edge_index=None, face=None, channels=None, max_channels=1):
    """Float64 formula of each transform, differentiable by torch: nodes, minus edges at their
    higher endpoint, plus faces at their highest vertex; channels as separate point sets."""
    if kind == "channels":
        per_channel = steps64(nh, batch * max_channels + channels, lin, dim_size * max_channels, scale)
        return per_channel.reshape(dim_size, max_channels, len(lin), -1).permute(0, 3, 2, 1)
    out = steps64(nh, batch, lin, dim_size, scale)
    if kind in ("edges", "faces"):
        u, v = edge_index
        out = out - steps64(torch.maximum(nh[u], nh[v]), batch[u], lin, dim_size, scale)
    if kind == "faces":
        a, b, c = face
        out = out + steps64(torch.maximum(torch.maximum(nh[a], nh[b]), nh[c]), batch[a], lin, dim_size, scale)
    return out


def random_complex(rng, nodes_per_object=(7, 5), extra_edges=4):
    """Objects made of random triangles with their edges plus a few loose edges, all within one
    object; returns batch, edge_index (2 x E) and face (3 x F) as int64 tensors."""
    batch, edges, faces, start = [], [], [], 0
    for obj, n in enumerate(nodes_per_object):
        batch += [obj] * n
        for _ in range(n - 2):
            tri = start + rng.choice(n, 3, replace=False)
            faces.append(tri)
            edges += [tri[[0, 1]], tri[[1, 2]], tri[[2, 0]]]
        edges += [start + rng.choice(n, 2, replace=False) for _ in range(extra_edges)]
        start += n
    as_tensor = lambda rows: torch.from_numpy(np.array(rows, np.int64).T.copy())  # noqa: E731
    return torch.tensor(batch), as_tensor(edges), as_tensor(faces)


# Per kind: the function's arguments after nh, and the module's sequential forward with
# the same arguments (the parallel twins the layer uses must give its bits).
def call_arguments(kind, batch, edge_index, face, channels, lin, dim_size, max_channels):
    if kind == "points":
        return kt.ect_points, (batch, lin, dim_size), kelvano.compute_ect_points_forward
    if kind == "edges":
        return kt.ect_edges, (batch, edge_index, lin, dim_size), kelvano.compute_ect_edges_forward
    if kind == "faces":
        return kt.ect_faces, (batch, edge_index, face, lin, dim_size), kelvano.compute_ect_faces_forward
    args = (batch, channels, lin, dim_size, max_channels)
    return kt.ect_channels, args, kelvano.compute_ect_channels_forward


KINDS = ["points", "edges", "faces", "channels"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("scale", [7.0, 50.0])
def test_functions_match_float64_formula(kind, scale, rng):
    batch, edge_index, face = random_complex(rng)
    n, dim_size, max_channels = len(batch), 2, 3
    channels = torch.from_numpy(rng.integers(0, max_channels, n))
    lin = kt.thresholds(1.1, 9)
    nh = torch.from_numpy(rng.uniform(-1, 1, (n, 5)).astype(np.float32)).requires_grad_()
    function, args, sequential = call_arguments(kind, batch, edge_index, face, channels, lin, dim_size, max_channels)
    out = function(nh, *args, scale=scale)

    expected = sequential(nh.detach().numpy(), *[a.numpy() if torch.is_tensor(a) else a for a in args], scale)
    assert_same_bits(out.detach().numpy(), expected)

    nh64 = nh.detach().to(F64).requires_grad_()
    ref = transform64(kind, nh64, batch, lin, dim_size, scale, edge_index, face, channels, max_channels)
    torch.testing.assert_close(out.to(F64), ref.detach(), rtol=1e-5, atol=2e-5)

    upstream = torch.from_numpy(rng.normal(size=out.shape).astype(np.float32))
    (grad,) = torch.autograd.grad(out, nh, upstream)
    (grad64,) = torch.autograd.grad(ref, nh64, upstream.to(F64))
    # A slope is at most scale / 4; the float32 sums over the thresholds round at about 1e-6 of that.
    torch.testing.assert_close(grad.to(F64), grad64, rtol=1e-4, atol=2e-6 * scale)


def test_strided_inputs_and_expanded_gradients(rng):
    """Transposed heights, a strided batch and the stride-0 gradient of .sum() are read through
    their strides: the results equal those of contiguous copies."""
    lin = kt.thresholds(1.0, 6)
    base = torch.from_numpy(rng.uniform(-1, 1, (4, 9)).astype(np.float32))
    strided_nh = base.t().requires_grad_()
    strided_batch = torch.tensor([0, 9, 1, 9, 0, 9, 1, 9, 1, 9, 0, 9, 0, 9, 1, 9, 1, 9])[::2]
    contiguous_nh = base.t().contiguous().requires_grad_()
    strided = kt.ect_points(strided_nh, strided_batch, lin, 2)
    contiguous = kt.ect_points(contiguous_nh, strided_batch.contiguous(), lin, 2)
    assert_same_bits(strided.detach().numpy(), contiguous.detach().numpy())
    strided.sum().backward()
    contiguous.backward(torch.ones_like(contiguous))
    assert_same_bits(strided_nh.grad.numpy(), contiguous_nh.grad.numpy())


def test_arrays_pass_without_copies(monkeypatch, rng):
    """The heights reach kelvano as views of the tensor's memory and the result tensor is the
    array kelvano returned."""
    seen = {}
    forward = kelvano.compute_ect_points_forward_parallel

    def spy(nh, *args):
        seen["nh"], seen["out"] = nh, forward(nh, *args)
        return seen["out"]

    monkeypatch.setattr(kelvano, "compute_ect_points_forward_parallel", spy)
    nh = torch.from_numpy(rng.uniform(-1, 1, (5, 3)).astype(np.float32))
    out = kt.ect_points(nh, torch.zeros(5, dtype=torch.int64), kt.thresholds(1.0, 4), 1)
    assert seen["nh"].ctypes.data == nh.data_ptr()
    assert out.data_ptr() == seen["out"].ctypes.data


def layer_case(form, rng):
    """A layer and its inputs for each input form; returns (layer, inputs, reference), where
    reference(x64, v64) is the float64 formula of the layer's output."""
    lin = kt.thresholds(1.5, 11)
    if form == "stack":
        x = rng.normal(0, 0.5, (3, 6, 3))
        layer = kt.ECTLayer(kt.directions("uniform", 4, dim=3, seed=5), 1.5, 11, 20.0, learnable=True)
        batch = torch.arange(3).repeat_interleave(6)

        def reference(x64, v64):
            return transform64("points", (x64 @ v64).reshape(18, -1), batch, lin, 3, 20.0)

        return layer, {}, x, reference
    batch, edge_index, face = random_complex(rng)
    x = rng.normal(0, 0.5, (len(batch), 2))
    if form == "channels":
        channels = torch.from_numpy(rng.integers(0, 2, len(batch)))
        layer = kt.ChannelECTLayer(kt.directions("2d", 5, dim=2), 2, 1.5, 11, 30.0, learnable=True)

        def reference(x64, v64):
            return transform64("channels", x64 @ v64, batch, lin, 2, 30.0, channels=channels, max_channels=2)

        return layer, {"batch": batch, "channels": channels}, x, reference
    layer = kt.ECTLayer(kt.directions("multiview", 5, dim=2), 1.5, 11, 20.0, learnable=True)
    kwargs = {"batch": batch, "edge_index": edge_index} | ({"face": face} if form == "mesh" else {})
    kind = "faces" if form == "mesh" else "edges"

    def reference(x64, v64):
        return transform64(kind, x64 @ v64, batch, lin, 2, 20.0, edge_index, face)

    return layer, kwargs, x, reference


@pytest.mark.parametrize("form", ["stack", "graph", "mesh", "channels"])
def test_layer_gradients_reach_points_and_directions(form, rng):
    layer, kwargs, x_values, reference = layer_case(form, rng)
    # Start the learnable directions away from unit length: the layer normalises them.
    with torch.no_grad():
        layer.directions.mul_(torch.linspace(0.5, 2.0, layer.directions.shape[1]))
    x = torch.tensor(x_values, dtype=torch.float32, requires_grad=True)
    out = layer(x, **kwargs)

    x64 = x.detach().to(F64).requires_grad_()
    raw64 = layer.directions.detach().to(F64).requires_grad_()
    ref = reference(x64, raw64 / raw64.norm(dim=0, keepdim=True))
    # Float32 heights and sums: the largest errors seen are about 4e-6 (forward) and 1.3e-5
    # (gradients, which reach about 60 here).
    torch.testing.assert_close(out.to(F64), ref.detach(), rtol=1e-5, atol=2e-5)

    upstream = torch.from_numpy(rng.normal(size=out.shape))
    out.backward(upstream.float())
    ref.backward(upstream)
    torch.testing.assert_close(x.grad.to(F64), x64.grad, rtol=1e-4, atol=1e-4)
    torch.testing.assert_close(layer.directions.grad.to(F64), raw64.grad, rtol=1e-4, atol=1e-4)


def test_fixed_directions_are_a_buffer_used_as_given(rng):
    v = torch.tensor([[2.0, 0.0], [0.0, 1.0]])
    layer = kt.ECTLayer(v, radius=3.0, resolution=7)
    assert list(layer.parameters()) == [] and torch.equal(layer.directions, v)
    x = torch.from_numpy(rng.uniform(-1, 1, (6, 2)).astype(np.float32))
    out = layer(x)
    expected = kelvano.compute_ect_points_forward(
        (x @ v).numpy(), np.zeros(6, np.int64), kelvano.generate_lin(3.0, 7), 1, 50.0
    )
    assert_same_bits(out.numpy(), expected)


def bad_calls():
    nh, batch, lin = torch.zeros(3, 2), torch.zeros(3, dtype=torch.int64), kt.thresholds(1.0, 4)
    edges, faces = torch.tensor([[0, 1], [1, 2]]), torch.tensor([[0], [1], [2]])
    v = kt.directions("2d", 4, dim=2)
    layer = kt.ECTLayer(v)
    x = torch.zeros(3, 2)
    nested = torch.nested.nested_tensor
    return [
        (
            lambda: kt.ect_points(nh.half(), batch, lin, 1),
            TypeError,
            "argument 'nh': expected dtype torch.float32 or torch.float64, got torch.float16",
        ),
        (lambda: kt.ect_points(nh.to("meta"), batch, lin, 1), ValueError, "argument 'nh': expected a CPU tensor"),
        (lambda: kt.ect_points(nh.to_sparse(), batch, lin, 1), ValueError, "argument 'nh': expected a dense"),
        (lambda: kt.ect_points(nh[0], batch, lin, 1), ValueError, "argument 'nh': expected 2 dimensions"),
        (
            lambda: kt.ect_points(nested([nh, nh]), batch, lin, 1),
            ValueError,
            "argument 'nh': expected a dense (strided) tensor, got a nested tensor",
        ),
        (lambda: kt.ect_points(nh, nested([batch]), lin, 1), ValueError, "argument 'batch': expected a dense"),
        (lambda: kt.ect_points(nh, batch.int(), lin, 1), TypeError, "argument 'batch': expected dtype torch.int64"),
        (lambda: kt.ect_points(nh, batch[:2], lin, 1), ValueError, "argument 'batch': expected 3 entries"),
        (lambda: kt.ect_points(nh, batch, [0.0, 1.0], 1), TypeError, "argument 'lin': expected a torch.Tensor"),
        (lambda: kt.ect_points(nh, batch, lin.half(), 1), TypeError, "argument 'lin': expected dtype torch.float32 or"),
        (
            lambda: kt.ect_points(nh, batch, lin.clone().requires_grad_(), 1),
            ValueError,
            "argument 'lin': the transforms have no gradient",
        ),
        (lambda: kt.ect_points(nh, batch, lin, 0), ValueError, "dim_size must be >= 1"),
        (lambda: kt.ect_edges(nh, batch, edges + 1, lin, 1), ValueError, "argument 'edge_index': node indices"),
        (lambda: kt.ect_edges(nh, batch, edges - 1, lin, 1), ValueError, "argument 'edge_index': node indices"),
        (lambda: kt.ect_faces(nh, batch, edges, faces[:2], lin, 1), ValueError, "argument 'face': expected 3 rows"),
        # One simplex per row, as trimesh and networkx hold them: the message says to transpose.
        (
            lambda: kt.ect_edges(nh, batch, edges[:, :1].T, lin, 1),
            ValueError,
            "argument 'edge_index': expected 2 rows (one per vertex), got shape (1, 2); edge_index one per row "
            "need transposing: pass edge_index.T",
        ),
        (
            lambda: kt.ect_faces(nh, batch, edges, faces.T, lin, 1),
            ValueError,
            "argument 'face': expected 3 rows (one per vertex), got shape (1, 3); face one per row need "
            "transposing: pass face.T",
        ),
        (lambda: kt.ect_channels(nh, batch, batch[:1], lin, 1, 1), ValueError, "argument 'channels': expected 3"),
        (
            lambda: layer(x.double()),
            TypeError,
            "argument 'x': expected dtype torch.float32, that of the layer's directions, got torch.float64",
        ),
        (lambda: layer(x.half()), TypeError, "argument 'x': expected dtype torch.float32 or torch.float64, got"),
        (lambda: layer(torch.zeros(3, 3)), ValueError, "argument 'x': points have 3 coordinates"),
        (
            lambda: layer(nested([x, x[:2]], layout=torch.jagged)),
            ValueError,
            "argument 'x': expected a dense (strided) tensor, got a nested tensor",
        ),
        (lambda: layer(torch.zeros(2, 3, 2), batch), ValueError, "argument 'x': a B x N x P stack"),
        (lambda: layer(x, batch, face=faces), ValueError, "argument 'face': a mesh also needs its edge_index"),
        (lambda: kt.ECTLayer(v).half()(x), TypeError, "argument 'directions': expected dtype torch.float32 or"),
        (lambda: kt.ECTLayer(v.half()), TypeError, "argument 'directions': expected dtype torch.float32 or"),
        (
            lambda: kt.ECTLayer(torch.zeros(2, 3), learnable=True)(x),
            RuntimeError,
            "a learnable direction has zero length and cannot be scaled to unit length",
        ),
        (lambda: kt.directions("2d", 4, dim=3), ValueError, "'2d' directions have dimension 2"),
        (lambda: kt.directions("sphere", 4), ValueError, "kind must be one of"),
        (lambda: kt.directions("spherical_grid", 4), ValueError, "'spherical_grid' directions need num_phis"),
    ]


@pytest.mark.filterwarnings("ignore:The PyTorch API of nested tensors is in prototype stage")
@pytest.mark.parametrize("call, error, message", bad_calls())
def test_bad_arguments_are_refused_by_name(call, error, message):
    with pytest.raises(error, match="^" + re.escape(message)):
        call()


def test_training_learns_directions_that_separate_two_classes():
    """Clouds stretched along the x axis (class 0) or the y axis (class 1). One learnable
    direction starts near the diagonal, where both classes look nearly alike, and a linear read-out
    of its transform learns the class; training must cut the loss and turn the direction toward
    an axis."""
    torch.manual_seed(0)
    rng = np.random.default_rng(3)
    labels = np.arange(32) % 2
    stretch = np.where(labels[:, None] == 0, [0.7, 0.15], [0.15, 0.7])
    x = torch.from_numpy((rng.normal(size=(32, 40, 2)) * stretch[:, None, :]).astype(np.float32))
    y = torch.from_numpy(labels.astype(np.float32))

    start = torch.tensor([[np.cos(0.7)], [np.sin(0.7)]], dtype=torch.float32)
    layer = kt.ECTLayer(start, radius=2.0, resolution=16, scale=8.0, learnable=True)
    readout = torch.nn.Linear(16, 1)
    optimiser = torch.optim.Adam([*layer.parameters(), *readout.parameters()], lr=0.1)
    losses = []
    for _ in range(200):
        optimiser.zero_grad()
        features = layer(x)[:, :, 0] / 40.0
        loss = torch.nn.functional.binary_cross_entropy_with_logits(readout(features).squeeze(1), y)
        loss.backward()
        optimiser.step()
        losses.append(loss.item())
    v = layer.unit_directions().detach()[:, 0]
    print(f"loss {losses[0]:.4f} -> {losses[-1]:.4f}; direction {v.tolist()}")
    assert losses[-1] < losses[0] / 10
    # |cos 2θ| is 0 on a diagonal and 1 on an axis.
    assert abs(float(v[0] ** 2 - v[1] ** 2)) > 0.9


@pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="counts threads through /proc")
def test_torch_set_num_threads_sizes_the_module_pool_when_both_use_libgomp():
    """A GCC build of kelvano and torch load one OpenMP runtime between them (the first libgomp
    loaded serves both), so torch's thread setting is the pool's. A Clang build has LLVM's runtime
    of its own, which OMP_NUM_THREADS sizes whatever torch sets."""
    code = """
        import os, numpy as np, torch, kelvano
        torch.set_num_threads(1)
        before = len(os.listdir("/proc/self/task"))
        kelvano.compute_ect_points_forward_parallel(
            np.zeros((3, 4), np.float32), np.zeros(3, np.int64), np.zeros(5, np.float32), 1)
        print(len(os.listdir("/proc/self/task")) - before, "libomp" in open("/proc/self/maps").read())
    """
    proc = run_python(code, env={"OMP_NUM_THREADS": "3"}, timeout=120)
    assert proc.returncode == 0, proc.stderr
    started, llvm = proc.stdout.split()
    assert started == ("2" if llvm == "True" else "0")


def kind_arguments(kind, rng, nodes=(7, 5)):
    """The function of each transform, heights (requiring grad) and the other arguments, for a
    random complex of objects of the given sizes; no sizes give no nodes and dim_size 0."""
    if nodes:
        batch, edge_index, face = random_complex(rng, nodes)
    else:
        batch, edge_index, face = (torch.zeros(shape, dtype=torch.int64) for shape in [(0,), (2, 0), (3, 0)])
    channels = torch.from_numpy(rng.integers(0, 2, len(batch)))
    nh = torch.from_numpy(rng.uniform(-1, 1, (len(batch), 4)).astype(np.float32)).requires_grad_()
    function, args, _ = call_arguments(kind, batch, edge_index, face, channels, kt.thresholds(1.0, 5), len(nodes), 2)
    return function, nh, args


@pytest.mark.parametrize("kind", KINDS)
def test_operators_pass_torch_library_checks(kind, rng):
    """Schema, autograd registration, fake-tensor shapes and tracing of each custom operator, of
    its gradient operator and of the point transform's second-order operators, as torch's own
    operator check sees them."""
    function, nh, args = kind_arguments(kind, rng)
    op = getattr(torch.ops.kelvano, function.__name__)
    op_args = (nh, *args, 20.0)
    torch.library.opcheck(op, op_args)
    grad_output = torch.from_numpy(rng.normal(size=op(*op_args).shape).astype(np.float32))
    backward_args = (nh.detach(), *[a for a in args if torch.is_tensor(a)], grad_output, 20.0)
    torch.library.opcheck(getattr(torch.ops.kelvano, function.__name__ + "_backward"), backward_args)
    if kind == "points":
        batch, lin, dim_size = args
        torch.library.opcheck(torch.ops.kelvano.ect_points_bump_slopes, backward_args)
        weights = torch.from_numpy(rng.normal(size=nh.shape).astype(np.float32))
        bump_args = (nh.detach(), batch, lin, weights, dim_size, 20.0)
        torch.library.opcheck(torch.ops.kelvano.ect_points_weighted_bumps, bump_args)


def penalty(out, heights, weights):
    """A gradient penalty: the gradient of a nonlinear function of `out` (so that the upstream
    gradient depends on the heights too), weighted and summed, to be differentiated again."""
    (grad,) = torch.autograd.grad(out.sin().sum(), heights, create_graph=True)
    return (grad * weights.to(grad.dtype)).sum()


@pytest.mark.parametrize("block", [None, 16])
@pytest.mark.parametrize("scale", [7.0, 50.0])
def test_point_transform_second_derivatives_match_float64_formula(block, scale, rng, monkeypatch):
    """Both terms of the second derivative: through the heights (the derivative transform's
    gradient) and through the upstream gradient (per-node bumps, also in blocks of one node)."""
    if block is not None:
        monkeypatch.setattr(kt._operators, "BUMP_BLOCK", block)
    function, nh, args = kind_arguments("points", rng)
    batch, lin, dim_size = args
    weights = torch.from_numpy(rng.normal(size=nh.shape))
    (second,) = torch.autograd.grad(penalty(function(nh, *args, scale=scale), nh, weights), nh)
    nh64 = nh.detach().to(F64).requires_grad_()
    out64 = transform64("points", nh64, batch, lin, dim_size, scale)
    (second64,) = torch.autograd.grad(penalty(out64, nh64, weights), nh64)
    # Second derivatives reach scale**2 / 10; float32 rounds them at about 1e-6 of that.
    torch.testing.assert_close(second.to(F64), second64, rtol=1e-4, atol=2e-6 * scale**2)


def test_gradient_penalty_through_the_point_layer_matches_float64_formula(rng):
    layer, kwargs, x_values, reference = layer_case("stack", rng)
    x = torch.tensor(x_values, dtype=torch.float32, requires_grad=True)
    x64 = x.detach().to(F64).requires_grad_()
    raw64 = layer.directions.detach().to(F64).requires_grad_()
    weights = torch.from_numpy(rng.normal(size=x.shape))
    penalty(layer(x), x, weights).backward()
    penalty(reference(x64, raw64 / raw64.norm(dim=0, keepdim=True)), x64, weights).backward()
    torch.testing.assert_close(x.grad.to(F64), x64.grad, rtol=1e-4, atol=1e-3)
    torch.testing.assert_close(layer.directions.grad.to(F64), raw64.grad, rtol=1e-4, atol=1e-3)


def test_point_transform_passes_gradgradcheck(rng):
    """Finite differences of float32 results: a gentle scale, a large step and loose tolerances."""
    function, nh, args = kind_arguments("points", rng)
    with pytest.warns(UserWarning, match="not a double precision"):
        assert torch.autograd.gradgradcheck(
            lambda heights: function(heights, *args, scale=2.0), (nh,), eps=1e-3, atol=1e-2, rtol=1e-2
        )


def test_point_transform_refuses_third_derivatives(rng):
    function, nh, args = kind_arguments("points", rng)
    (second,) = torch.autograd.grad(penalty(function(nh, *args), nh, torch.ones(nh.shape)), nh, create_graph=True)
    with pytest.raises(RuntimeError, match="^kelvano_torch.ect_points has no third derivative"):
        second.sum().backward()


@pytest.mark.parametrize("kind", ["edges", "faces", "channels"])
def test_other_transforms_refuse_second_derivatives_as_first_order_only(kind, rng):
    function, nh, args = kind_arguments(kind, rng)
    with pytest.raises(RuntimeError, match=f"^kelvano_torch.{function.__name__} is first-order only"):
        penalty(function(nh, *args), nh, torch.ones(nh.shape)).backward()
    with pytest.warns(UserWarning, match="not a double precision"), pytest.raises(
        RuntimeError, match="is first-order only"
    ):
        torch.autograd.gradgradcheck(lambda heights: function(heights, *args), (nh,))


@pytest.mark.parametrize("kind", KINDS)
def test_no_objects_give_an_empty_result_and_gradient(kind, rng):
    function, nh, args = kind_arguments(kind, rng, nodes=())
    out = function(nh, *args)
    assert out.shape[0] == 0 and out.shape == function(nh.detach(), *args).shape
    out.sum().backward()
    assert nh.grad.shape == nh.shape == (0, 4)


def test_empty_stack_of_clouds_gives_an_empty_transform_with_gradients():
    layer = kt.ECTLayer(kt.directions("uniform", 8, dim=3, seed=1), resolution=16, learnable=True)
    x = torch.zeros((0, 50, 3), requires_grad=True)
    out = layer(x)
    assert out.shape == (0, 16, 8)
    out.sum().backward()
    assert x.grad.shape == (0, 50, 3)
    assert torch.equal(layer.directions.grad, torch.zeros(3, 8))


@pytest.mark.parametrize("form", ["stack", "graph", "mesh", "channels"])
def test_compiled_layer_equals_eager(form, rng):
    """The whole layer in one graph (fullgraph=True fails on any break), through AOT autograd with
    the eager kernels: forward and gradients equal the eager run bit for bit. The graph forms
    leave dim_size to the layer, a value read from `batch` while the graph runs."""
    layer, kwargs, x_values, _ = layer_case(form, rng)
    x = torch.tensor(x_values, dtype=torch.float32, requires_grad=True)
    upstream = None

    def run(model):
        nonlocal upstream
        x.grad, layer.directions.grad = None, None
        out = model(x, **kwargs)
        if upstream is None:
            upstream = torch.from_numpy(rng.normal(size=out.shape).astype(np.float32))
        out.backward(upstream)
        return out.detach(), x.grad, layer.directions.grad

    eager = run(layer)
    compiled = run(torch.compile(layer, fullgraph=True, backend="aot_eager"))
    for a, b in zip(compiled, eager):
        assert_same_bits(a.numpy(), b.numpy())


def test_inductor_compiled_mesh_layer_matches_eager(rng):
    """One case through inductor's generated code (a C++ compiler is needed on CPU): the heights
    and unit directions are its own kernels, so the results agree to float32 rounding."""
    layer, kwargs, x_values, _ = layer_case("mesh", rng)
    x = torch.tensor(x_values, dtype=torch.float32, requires_grad=True)
    compiled = torch.compile(layer, fullgraph=True)
    eager_out = layer(x, **kwargs)
    (eager_grad,) = torch.autograd.grad(eager_out.square().sum(), x)
    out = compiled(x, **kwargs)
    (grad,) = torch.autograd.grad(out.square().sum(), x)
    torch.testing.assert_close(out, eager_out, rtol=1e-5, atol=1e-5)
    torch.testing.assert_close(grad, eager_grad, rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("kind", KINDS)
def test_float64_inputs_get_the_float32_result_and_gradient_in_float64(kind, rng):
    """Float64 heights and thresholds are rounded to float32 for the kernels: float32 values
    given as float64 give the float32 result and gradient exactly, converted to float64."""
    function, nh, args = kind_arguments(kind, rng)
    args64 = [a.double() if torch.is_tensor(a) and a.is_floating_point() else a for a in args]
    nh64 = nh.detach().double().requires_grad_()
    out, out64 = function(nh, *args), function(nh64, *args64)
    assert out64.dtype == F64 and torch.equal(out64, out.double())
    upstream = torch.from_numpy(rng.normal(size=out.shape).astype(np.float32))
    (grad,) = torch.autograd.grad(out, nh, upstream)
    (grad64,) = torch.autograd.grad(out64, nh64, upstream.double())
    assert grad64.dtype == F64 and torch.equal(grad64, grad.double())


# gradcheck in float64 against the float32 kernels. Each result is rounded to float32, within
# half an ulp (at most 4.8e-7 for the values here, all below 16 in magnitude), and so are the
# heights; a central difference with step 3e-3 turns that into errors below 2e-4. At scale 4 the
# step's own truncation error (step**2 / 6 times a third derivative below 20) stays below 3e-5.
# Heights at least 0.038 apart keep the highest vertex of every edge and face the same within
# a step. Hence tolerances of 1e-3 where a float64 computation would pass with 1e-6.
GRADCHECK = {"eps": 3e-3, "atol": 1e-3, "rtol": 1e-3}


@pytest.mark.parametrize("kind", KINDS)
def test_functions_pass_gradcheck_in_float64(kind, rng):
    function, nh, args = kind_arguments(kind, rng)
    heights = rng.permutation(np.linspace(-0.9, 0.9, nh.numel())).reshape(nh.shape)
    nh64 = torch.from_numpy(heights).requires_grad_()
    assert torch.autograd.gradcheck(lambda h: function(h, *args, scale=4.0), (nh64,), **GRADCHECK)
    if kind == "points":
        assert torch.autograd.gradgradcheck(lambda h: function(h, *args, scale=4.0), (nh64,), **GRADCHECK)


def test_layer_moved_to_float64_passes_gradcheck(rng):
    """`.double()` makes the directions and thresholds float64; the gradient reaches the points
    and the learnable directions in float64."""
    directions = kt.directions("uniform", 4, dim=3, seed=5)
    layer = kt.ECTLayer(directions, radius=1.5, resolution=7, scale=4.0, learnable=True).double()
    assert layer.directions.dtype == layer.thresholds.dtype == F64
    x = torch.from_numpy(rng.normal(0, 0.5, (2, 5, 3))).requires_grad_()
    v = layer.directions.detach().clone().requires_grad_()
    run = lambda x, v: torch.func.functional_call(layer, {"directions": v}, (x,))  # noqa: E731
    assert torch.autograd.gradcheck(run, (x, v), **GRADCHECK)


def test_torchscript_is_refused_with_a_pointer_to_torch_compile():
    model = torch.nn.Sequential(kt.ECTLayer(kt.directions("uniform", 4, dim=3)), torch.nn.Flatten())
    with pytest.raises(RuntimeError) as refused:
        torch.jit.script(model)
    assert str(refused.value) == (
        "kelvano_torch.ECTLayer does not support TorchScript (torch.jit.script); use torch.compile instead"
    )


def test_first_forward_pass_does_not_import_dynamo():
    """torch._dynamo takes about a second to import; eager use of the layers never needs it,
    while compiling (which imports it) still works in the same process."""
    code = """
        import sys, torch, kelvano_torch as kt
        layer = kt.ECTLayer(kt.directions("uniform", 4, dim=3), resolution=8, learnable=True)
        layer(torch.rand(2, 5, 3)).sum().backward()
        print("torch._dynamo" in sys.modules)
        compiled = torch.compile(layer, fullgraph=True, backend="aot_eager")
        print(torch.equal(compiled(torch.ones(2, 5, 3)), layer(torch.ones(2, 5, 3))))
    """
    proc = run_python(code, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["False", "True"]


def test_version_is_the_distribution_version():
    pyproject = (pathlib.Path(__file__).resolve().parent.parent / "pyproject.toml").read_text()
    assert kt.__version__ == re.search(r'^version = "(.+)"$', pyproject, re.M).group(1)


# ---- images and volumes, and complexes given by their cells ----

def grey_images(rng, shape, zeros=0.3):
    """Grey levels in [0.2, 1], all distinct (at least 0.8 / size apart), with about `zeros` of
    the pixels set to 0 (outside the shape)."""
    values = rng.permutation(np.linspace(0.2, 1.0, int(np.prod(shape)))).reshape(shape)
    return np.where(rng.random(shape) < zeros, 0.0, values)


def image_directions(rng, ndim, count):
    """Directions with every component at least 0.2 from 0, so that no cell's highest corner
    changes within a gradcheck step."""
    v = rng.uniform(0.2, 1.0, (ndim, count)) * rng.choice([-1.0, 1.0], (ndim, count))
    return v / np.linalg.norm(v, axis=0)


def solid_complex():
    """Two tetrahedra sharing a face (vertices 0-4) with all their triangles and edges, and a
    triangle with a loose edge (vertices 5-8) in a second object: the cells (int64, one per column)
    and the object of each vertex."""
    tetrahedra = [(0, 1, 2, 3), (1, 2, 3, 4)]
    faces = sorted({face for tet in tetrahedra for face in itertools.combinations(tet, 3)} | {(5, 6, 7)})
    edges = sorted({edge for face in faces for edge in itertools.combinations(face, 2)} | {(7, 8)})
    families = [(1, edges), (2, faces), (3, tetrahedra)]
    cells = {dim: torch.tensor(rows, dtype=torch.int64).T.contiguous() for dim, rows in families}
    return cells, torch.tensor([0, 0, 0, 0, 0, 1, 1, 1, 1])


def separated_points(rng, v, count, gap=0.05):
    """`count` points in 3-d whose heights along each direction of `v` are at least `gap` apart."""
    while True:
        x = rng.uniform(-0.6, 0.6, (count, 3))
        heights = np.sort(x @ v, axis=0)
        if np.diff(heights, axis=0).min() > gap:
            return x


def cell_weights(rng, cells, n, dtype):
    counts = [n, *(cells[dim].shape[1] for dim in (1, 2, 3))]
    return {dim: torch.from_numpy(rng.uniform(0.5, 1.5, count)).to(dtype) for dim, count in enumerate(counts)}


@pytest.mark.parametrize("construction", ["top", "vertex"])
@pytest.mark.parametrize("shape", [(3, 5, 6), (2, 3, 4, 5)])
@pytest.mark.parametrize("dtype", [torch.bool, torch.uint8, torch.float32, torch.float64])
def test_image_transform_and_gradients_are_kelvano_shapes_bits(construction, shape, dtype, rng):
    """The operator hands the pixels to kelvano_shapes as they are (float64 rounded to float32),
    on all cores, and returns its bits: the transform and both gradients, converted to float64 for
    float64 images."""
    grey = grey_images(rng, shape)
    pixels = {torch.bool: grey > 0, torch.uint8: np.round(grey * 255)}.get(dtype, grey)
    images = torch.from_numpy(pixels).to(dtype)
    v = torch.from_numpy(image_directions(rng, len(shape) - 1, 5).astype(np.float32)).requires_grad_()
    floating = images.is_floating_point()
    if floating:
        images.requires_grad_()
    lin = kt.thresholds(1.0, 7)
    out = kt.cubical_ect(images, v, lin, scale=20.0, construction=construction)
    assert out.dtype == (F64 if dtype == F64 else torch.float32)

    as_native = images.detach().to(torch.float32).numpy() if floating else images.numpy()
    options = {"scale": 20.0, "construction": construction, "weighted": True}
    expected = kelvano_shapes.cubical_ect_forward(as_native, v.detach().numpy(), lin.numpy(), **options)
    assert_same_bits(out.detach().to(torch.float32).numpy(), expected)

    upstream = rng.normal(size=out.shape).astype(np.float32)
    out.backward(torch.from_numpy(upstream).to(out.dtype))
    grad_images, grad_v = kelvano_shapes.cubical_ect_backward(
        as_native, v.detach().numpy(), lin.numpy(), upstream, **options
    )
    assert_same_bits(v.grad.numpy(), grad_v)
    if floating:
        assert images.grad.dtype == dtype
        assert_same_bits(images.grad.to(torch.float32).numpy(), grad_images)


@pytest.mark.parametrize("weights_dtype", [None, torch.float32, torch.float64])
def test_complex_transform_and_gradients_are_kelvano_shapes_bits(weights_dtype, rng):
    """Heights x @ v in torch, then kelvano_shapes' bits: without weights the operator passes
    ones, which must give the bits of no weights; the weights' gradients are its float64 ones
    (in the weights' dtype), and x's is its height gradient through the matrix product."""
    cells, batch = solid_complex()
    x = torch.from_numpy(rng.uniform(-0.6, 0.6, (9, 3)).astype(np.float32)).requires_grad_()
    v = kt.directions("uniform", 6, dim=3, seed=2)
    weights = None if weights_dtype is None else cell_weights(rng, cells, 9, weights_dtype)
    for w in (weights or {}).values():
        w.requires_grad_()
    lin = kt.thresholds(1.0, 7)
    out = kt.complex_ect(x, v, lin, cells, weights=weights, scale=20.0, batch=batch)

    nh = (x.detach() @ v).numpy()
    native_cells = {dim: family.numpy() for dim, family in cells.items()}
    native_weights = None if weights is None else {d: w.detach().double().numpy() for d, w in weights.items()}
    options = {"weights": native_weights, "scale": 20.0, "batch": batch.numpy()}
    expected = kelvano_shapes.complex_ect_forward(nh, lin.numpy(), native_cells, dim_size=2, **options)
    assert_same_bits(out.detach().numpy(), expected)

    upstream = rng.normal(size=out.shape).astype(np.float32)
    out.backward(torch.from_numpy(upstream))
    grad_nh, grad_weights = kelvano_shapes.complex_ect_backward(nh, lin.numpy(), native_cells, upstream, **options)
    assert torch.equal(x.grad, torch.from_numpy(grad_nh) @ v.T)
    for dim, w in (weights or {}).items():
        assert w.grad.dtype == weights_dtype
        assert torch.equal(w.grad, torch.from_numpy(grad_weights[dim]).to(weights_dtype))


@pytest.mark.parametrize("construction", ["top", "vertex"])
@pytest.mark.parametrize("shape", [(2, 4, 5), (1, 3, 3, 4)])
def test_image_transform_passes_gradcheck_in_float64(construction, shape, rng):
    """Weighted images of distinct non-zero pixels (a pixel at 0 is outside the shape and gets no
    gradient, although in the "top" construction the transform's slope there is not zero) and
    directions whose components stay away from 0."""
    images = torch.from_numpy(grey_images(rng, shape, zeros=0.0)).requires_grad_()
    v = torch.from_numpy(image_directions(rng, len(shape) - 1, 3)).requires_grad_()
    lin = kt.thresholds(0.9, 5)
    run = lambda images, v: kt.cubical_ect(images, v, lin, scale=4.0, construction=construction)  # noqa: E731
    assert torch.autograd.gradcheck(run, (images, v), **GRADCHECK)


def test_complex_transform_passes_gradcheck_in_float64(rng):
    """Tetrahedra, triangles, edges and vertices, all weighted, in two objects: the gradients
    with respect to the points, the directions and the weights of every dimension."""
    cells, batch = solid_complex()
    v = rng.normal(size=(3, 3))
    v /= np.linalg.norm(v, axis=0)
    x = torch.from_numpy(separated_points(rng, v, 9)).requires_grad_()
    weights = cell_weights(rng, cells, 9, F64)
    lin = kt.thresholds(1.0, 5)

    def run(x, v, w0, w1, w2, w3):
        weights = dict(enumerate([w0, w1, w2, w3]))
        return kt.complex_ect(x, v, lin, cells, weights=weights, scale=4.0, batch=batch)

    inputs = (x, torch.from_numpy(v), *(weights[dim] for dim in range(4)))
    assert torch.autograd.gradcheck(run, tuple(t.requires_grad_() for t in inputs), **GRADCHECK)


def image_operator_arguments(rng):
    images = torch.from_numpy(grey_images(rng, (2, 4, 5)).astype(np.float32)).requires_grad_()
    v = torch.from_numpy(image_directions(rng, 2, 3).astype(np.float32)).requires_grad_()
    return (images, v, kt.thresholds(1.0, 5), 1, True, 20.0)


def complex_operator_arguments(rng):
    cells, batch = solid_complex()
    nh = torch.from_numpy(rng.uniform(-1, 1, (9, 4)).astype(np.float32)).requires_grad_()
    weights = [w.requires_grad_() for w in cell_weights(rng, cells, 9, F64).values()]
    return (nh, kt.thresholds(1.0, 5), batch, cells[1], cells[2], cells[3], *weights, 2, 20.0)


@pytest.mark.parametrize(
    "name, arguments, tensor_count",
    [("cubical_ect", image_operator_arguments, 3), ("complex_ect", complex_operator_arguments, 10)],
)
def test_image_and_complex_operators_pass_torch_library_checks(name, arguments, tensor_count, rng):
    """Schema, autograd registration, fake-tensor shapes and tracing of the two operators and of
    their gradient operators (which return several tensors)."""
    args = arguments(rng)
    op = getattr(torch.ops.kelvano, name)
    torch.library.opcheck(op, args)
    grad_output = torch.from_numpy(rng.normal(size=op(*args).shape).astype(np.float32))
    tensors = [a.detach() for a in args[:tensor_count]]
    # The gradient operators take the forward's tensors, the upstream gradient and its options
    # but the number of objects, which the upstream gradient gives.
    backward = getattr(torch.ops.kelvano, name + "_backward")
    if name == "cubical_ect":
        # With and without the images' gradient, which comes back empty when not asked for.
        for images_grad in (True, False):
            torch.library.opcheck(backward, (*tensors, grad_output, *args[tensor_count:], images_grad))
    else:
        torch.library.opcheck(backward, (*tensors, grad_output, *args[-1:]))


@pytest.mark.parametrize(
    "weighted, images_grad, v_grad, calls",
    [
        # Unweighted, the images' gradient is zero and needs no call to kelvano_shapes.
        (False, True, False, 0),
        (False, False, True, 1),
        (True, True, False, 1),
        (True, False, True, 1),
        (True, True, True, 1),
    ],
)
def test_image_gradients_are_those_asked_for(weighted, images_grad, v_grad, calls, monkeypatch, rng):
    """kelvano_shapes gives both gradients in one call, so needs_input_grad decides whether it is
    called and which of its results are passed on; a tensor that does not require grad gets none."""
    seen = []
    backward = kelvano_shapes.cubical_ect_backward_parallel

    def spy(*args, **kwargs):
        seen.append(kwargs["weighted"])
        return backward(*args, **kwargs)

    monkeypatch.setattr(kelvano_shapes, "cubical_ect_backward_parallel", spy)
    images = torch.from_numpy(grey_images(rng, (2, 4, 5)).astype(np.float32)).requires_grad_(images_grad)
    v = torch.from_numpy(image_directions(rng, 2, 3).astype(np.float32)).requires_grad_(v_grad)
    kt.cubical_ect(images, v, kt.thresholds(1.0, 5), weighted=weighted).sum().backward()
    assert len(seen) == calls
    assert (images.grad is not None) == images_grad and (v.grad is not None) == v_grad
    if images_grad:
        # Zero everywhere when unweighted; weighted, the pixels of the shape have gradients, and
        # so do the zero pixels around it, from which squares of their own would rise ("top").
        assert images.grad.any() == weighted


def test_complex_gradients_are_those_asked_for(rng):
    """Only the tensors that require grad get one: a weight that does not gets none, and neither
    do points of fixed coordinates when only a weight learns."""
    cells, batch = solid_complex()
    x = torch.from_numpy(rng.uniform(-0.6, 0.6, (9, 3)).astype(np.float32))
    v = kt.directions("uniform", 4, dim=3)
    weights = cell_weights(rng, cells, 9, torch.float32)
    weights[2].requires_grad_()
    kt.complex_ect(x, v, kt.thresholds(1.0, 5), cells, weights=weights, batch=batch).sum().backward()
    assert weights[2].grad.shape == weights[2].shape
    assert x.grad is None and all(weights[dim].grad is None for dim in (0, 1, 3))


def image_and_complex_layer_case(form, rng):
    """A layer with learnable directions, its input that requires grad, and the other arguments."""
    if form == "images":
        layer = kt.CubicalECTLayer(kt.directions("uniform", 4, dim=2, seed=3), resolution=9, scale=20.0, learnable=True)
        images = torch.from_numpy(grey_images(rng, (3, 6, 7)).astype(np.float32)).requires_grad_()
        return layer, images, {}, lambda: images.grad
    layer = kt.ComplexECTLayer(kt.directions("uniform", 4, dim=3, seed=3), resolution=9, scale=20.0, learnable=True)
    cells, batch = solid_complex()
    weights = {dim: w.requires_grad_() for dim, w in cell_weights(rng, cells, 9, torch.float32).items()}
    x = torch.from_numpy(rng.uniform(-0.6, 0.6, (9, 3)).astype(np.float32)).requires_grad_()
    return layer, x, {"cells": cells, "weights": weights, "batch": batch}, lambda: (x.grad, weights[3].grad)


@pytest.mark.parametrize("form", ["images", "complex"])
def test_compiled_image_and_complex_layers_equal_eager(form, rng):
    """As for the other layers: one graph (fullgraph=True), AOT autograd with the eager kernels,
    the forward and the gradients (of the directions and of the images, or of the points and a
    weight) bit for bit; the complex leaves dim_size to the layer, read from `batch`."""
    layer, first, kwargs, input_grads = image_and_complex_layer_case(form, rng)
    upstream = None

    def run(model):
        nonlocal upstream
        first.grad, layer.directions.grad = None, None
        for w in kwargs.get("weights", {}).values():
            w.grad = None
        out = model(first, **kwargs)
        if upstream is None:
            upstream = torch.from_numpy(rng.normal(size=out.shape).astype(np.float32))
        out.backward(upstream)
        grads = input_grads()
        return out.detach(), layer.directions.grad, *(grads if isinstance(grads, tuple) else (grads,))

    eager = run(layer)
    compiled = run(torch.compile(layer, fullgraph=True, backend="aot_eager"))
    for a, b in zip(compiled, eager, strict=True):
        assert_same_bits(a.numpy(), b.numpy())


@pytest.mark.parametrize("form", ["images", "complex"])
def test_image_and_complex_transforms_are_first_order_only(form, rng):
    layer, first, kwargs, _ = image_and_complex_layer_case(form, rng)
    (grad,) = torch.autograd.grad(layer(first, **kwargs).sin().sum(), first, create_graph=True)
    name = "cubical_ect" if form == "images" else "complex_ect"
    with pytest.raises(RuntimeError, match=f"^kelvano_torch.{name} is first-order only"):
        grad.sum().backward()


def test_no_images_and_no_objects_give_empty_results_with_gradients():
    v = kt.directions("2d", 3, dim=2).requires_grad_()
    images = torch.zeros((0, 4, 5), requires_grad=True)
    out = kt.cubical_ect(images, v, kt.thresholds(1.0, 6))
    assert out.shape == (0, 6, 3)
    out.sum().backward()
    assert images.grad.shape == (0, 4, 5) and torch.equal(v.grad, torch.zeros(2, 3))
    x = torch.zeros((0, 2), requires_grad=True)
    out = kt.complex_ect(x, v.detach(), kt.thresholds(1.0, 6), {}, batch=torch.zeros(0, dtype=torch.int64), dim_size=0)
    assert out.shape == (0, 6, 3)
    out.sum().backward()
    assert x.grad.shape == (0, 2)


def image_and_complex_bad_calls():
    images, lin = torch.ones(2, 3, 4), kt.thresholds(1.0, 4)
    v2, v3 = kt.directions("2d", 4, dim=2), kt.directions("uniform", 4, dim=3)
    cells, batch = solid_complex()
    x = torch.zeros(9, 3)
    layer = kt.CubicalECTLayer(v2)
    return [
        (lambda: kt.cubical_ect(images.int(), v2, lin), TypeError, "argument 'images': expected dtype torch.bool or"),
        (lambda: kt.cubical_ect(images.half(), v2, lin), TypeError, "argument 'images': expected dtype torch.bool or"),
        (lambda: kt.cubical_ect(images, v2.half(), lin), TypeError, "argument 'v': expected dtype torch.float32 or"),
        (lambda: kt.cubical_ect(images, v2, lin.half()), TypeError, "argument 'lin': expected dtype torch.float32 or"),
        (lambda: kt.cubical_ect(images[0], v2, lin), ValueError, "argument 'images': expected 3 or 4 dimensions"),
        (
            lambda: kt.cubical_ect(torch.ones(1, 2, 2, 2, 2), v2, lin),
            ValueError,
            "argument 'images': expected 3 or 4 dimensions, got shape (1, 2, 2, 2, 2)",
        ),
        (
            lambda: kt.cubical_ect(images, v3, lin),
            ValueError,
            "argument 'v': expected one row per axis of the images (2), got shape (3, 4)",
        ),
        (lambda: kt.cubical_ect(images, v2, lin, construction="pixel"), ValueError, "construction must be 'top' or"),
        (lambda: kt.cubical_ect(images, v2, lin, weighted=1), TypeError, "weighted must be a bool, got int"),
        (lambda: kt.cubical_ect(images[:, :0], v2, lin), ValueError, "images must have at least one pixel"),
        (
            lambda: layer(images.double()),
            TypeError,
            "argument 'images': expected dtype torch.float32, that of the layer's directions, or bool or uint8",
        ),
        (lambda: layer(torch.ones(2, 3, 4, 5)), ValueError, "argument 'images': expected 3 dimensions, got shape"),
        (lambda: kt.CubicalECTLayer(torch.ones(4, 2)), ValueError, "argument 'directions': expected 2 rows (images)"),
        (lambda: kt.CubicalECTLayer(v2, construction="cubes"), ValueError, "construction must be 'top' or 'vertex'"),
        (lambda: kt.complex_ect(x, v3, lin, [cells[1]]), TypeError, "argument 'cells': expected a dict from dimension"),
        (lambda: kt.complex_ect(x, v3, lin, {4: cells[1]}), ValueError, "argument 'cells': the key 4 is no dimension"),
        (
            lambda: kt.complex_ect(x, v3, lin, {1: cells[1].int()}),
            TypeError,
            "argument 'cells[1]': expected dtype torch.int64",
        ),
        (
            lambda: kt.complex_ect(x, v3, lin, {3: cells[3].T}),
            ValueError,
            "argument 'cells[3]': expected 4 or 8 rows (one per vertex), got shape (2, 4); cells one per row need "
            "transposing: pass cells[3].T",
        ),
        (lambda: kt.complex_ect(x, v3, lin, {1: cells[1] + 9}), ValueError, "cells[1][0, 0]=9 is out of range [0, 9)"),
        (
            lambda: kt.complex_ect(x, v3, lin, cells, weights={0: torch.ones(8)}),
            ValueError,
            "argument 'weights[0]': expected 9 entries (one per vertex), got 8",
        ),
        (
            lambda: kt.complex_ect(x, v3, lin, cells, weights={2: torch.ones(3, dtype=torch.int64)}),
            TypeError,
            "argument 'weights[2]': expected dtype torch.float32 or torch.float64",
        ),
        (
            lambda: kt.complex_ect(x, v3.double(), lin, cells),
            TypeError,
            "argument 'v': expected dtype torch.float32, that of x, got torch.float64",
        ),
        (lambda: kt.complex_ect(x, v2, lin, cells), ValueError, "argument 'x': points have 3 coordinates but the"),
        (lambda: kt.complex_ect(x, v3, lin, cells, batch=batch[:8]), ValueError, "argument 'batch': expected 9"),
        # An object index out of range is found by kelvano_shapes, which sees the values.
        (lambda: kt.ComplexECTLayer(v3)(x, cells, batch=batch, dim_size=1), ValueError, "batch[5]=1 is out of range"),
    ]


@pytest.mark.parametrize("call, error, message", image_and_complex_bad_calls())
def test_bad_image_and_complex_arguments_are_refused_by_name(call, error, message):
    with pytest.raises(error, match="^" + re.escape(message)):
        call()


@pytest.mark.parametrize(
    "layer",
    [lambda: kt.CubicalECTLayer(torch.eye(2)), lambda: kt.ComplexECTLayer(torch.eye(2))],
    ids=["CubicalECTLayer", "ComplexECTLayer"],
)
def test_torchscript_of_image_and_complex_layers_is_refused(layer):
    model = layer()
    with pytest.raises(RuntimeError, match=f"^kelvano_torch.{type(model).__name__} does not support TorchScript"):
        torch.jit.script(torch.nn.Sequential(model, torch.nn.Flatten()))


def test_sgd_on_learnable_directions_recovers_a_direction_from_image_transforms():
    """A tiny set of asymmetric grey images and the transforms along one direction at 0.3 rad; a
    layer whose one learnable direction starts at 0.9 rad is trained by SGD to reproduce them:
    the loss must fall and the direction turn toward 0.3 rad."""
    rng = np.random.default_rng(5)
    images = np.zeros((6, 9, 9))
    for image in images:
        r0, c0 = rng.integers(0, 3, 2)
        image[r0 : r0 + 6, c0 : c0 + 2] = rng.uniform(0.5, 1.0)  # an L of two grey levels
        image[r0 + 4 : r0 + 6, c0 : c0 + 6] = rng.uniform(0.5, 1.0)
    images = torch.from_numpy(images.astype(np.float32))
    angle = lambda a: torch.tensor([[np.cos(a)], [np.sin(a)]], dtype=torch.float32)  # noqa: E731
    target = kt.CubicalECTLayer(angle(0.3), resolution=24, scale=10.0)(images)
    layer = kt.CubicalECTLayer(angle(0.9), resolution=24, scale=10.0, learnable=True)
    optimiser = torch.optim.SGD(layer.parameters(), lr=0.5)
    losses = []
    for _ in range(40):
        optimiser.zero_grad()
        loss = (layer(images) - target).square().sum() / len(images)
        loss.backward()
        optimiser.step()
        losses.append(loss.item())
    v = layer.unit_directions().detach()[:, 0]
    learnt = float(torch.atan2(v[1], v[0]))
    print(f"loss {losses[0]:.4f} -> {losses[-1]:.4f}; angle 0.9 -> {learnt:.3f} (target 0.3)")
    assert losses[-1] < losses[0] / 100
    assert abs(learnt - 0.3) < 0.02
