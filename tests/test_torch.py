"""The PyTorch layer: its custom operators and layers against a float64 pure-torch formula of the
same transforms (first and second derivatives), float64 inputs (gradcheck), torch.compile, empty
batches, argument checks, zero-copy hand-over, and a small training loop."""
import os
import pathlib
import re

import numpy as np
import pytest
import torch

import kelvano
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
