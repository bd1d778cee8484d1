"""What each benchmark case computes, once per contender: kelvano's functions, and the obvious
PyTorch and NumPy code written from the formulas (broadcast sigmoid, then a scatter-add;
gradients by autograd)."""
from concurrent.futures import ThreadPoolExecutor

import numpy as np

import kelvano
import kelvano_shapes


# ---- the obvious PyTorch code ----


def torch_points(torch, nh, batch, lin, dim_size, scale):
    """sigmoid(scale * (t - h)) for every node, threshold and direction, summed per object."""
    steps = torch.sigmoid(scale * (lin.view(1, -1, 1) - nh.unsqueeze(1)))
    out = torch.zeros(dim_size, lin.shape[0], nh.shape[1], dtype=nh.dtype)
    return out.index_add_(0, batch, steps)


def torch_mesh(torch, nh, batch, edge_index, face, lin, dim_size, scale):
    edge_heights = torch.maximum(nh[edge_index[0]], nh[edge_index[1]])
    face_heights = torch.maximum(torch.maximum(nh[face[0]], nh[face[1]]), nh[face[2]])
    return (
        torch_points(torch, nh, batch, lin, dim_size, scale)
        - torch_points(torch, edge_heights, batch[edge_index[0]], lin, dim_size, scale)
        + torch_points(torch, face_heights, batch[face[0]], lin, dim_size, scale)
    )


def torch_channels(torch, nh, batch, channels, lin, dim_size, max_channels, scale):
    steps = torch.sigmoid(scale * (lin.view(1, -1, 1) - nh.unsqueeze(1)))
    out = torch.zeros(dim_size * max_channels, lin.shape[0], nh.shape[1], dtype=nh.dtype)
    out.index_add_(0, batch * max_channels + channels, steps)
    # [object, channel, threshold, direction] -> [object, direction, threshold, channel]
    return out.view(dim_size, max_channels, lin.shape[0], nh.shape[1]).permute(0, 3, 2, 1).contiguous()


def torch_pipeline(torch, x, v, radius, resolution, scale):
    nh = torch.matmul(x, v)  # B x N x M
    lin = torch.linspace(-radius, radius, resolution)
    steps = torch.sigmoid(scale * (lin.view(1, 1, -1, 1) - nh.unsqueeze(2)))  # B x N x T x M
    return steps.sum(dim=1)


# ---- the obvious NumPy code ----


def numpy_points(nh, batch, lin, dim_size, scale):
    with np.errstate(over="ignore"):  # exp overflows to inf where the step is 0, as intended
        steps = np.float32(1) / (np.float32(1) + np.exp(np.float32(-scale) * (lin[None, :, None] - nh[:, None, :])))
    out = np.zeros((dim_size, len(lin), nh.shape[1]), np.float32)
    np.add.at(out, batch, steps)
    return out


def numpy_buckets(nh, resolution):
    return np.clip(((nh + np.float32(1)) * np.float32(resolution / 2)).astype(np.int64), 0, resolution - 1)


def numpy_counts(nh, resolution):
    n, d = nh.shape
    cells = numpy_buckets(nh, resolution) * d + np.arange(d)
    return np.bincount(cells.ravel(), minlength=resolution * d).reshape(resolution, d).cumsum(0).astype(np.float32)


def numpy_counts_batched(nh, batch, dim_size, resolution):
    n, d = nh.shape
    cells = (batch[:, None] * resolution + numpy_buckets(nh, resolution)) * d + np.arange(d)
    counts = np.bincount(cells.ravel(), minlength=dim_size * resolution * d)
    return counts.reshape(dim_size, resolution, d).cumsum(1).astype(np.float32)


def numpy_uniform_directions(num_thetas, d, seed):
    v = np.random.default_rng(seed).standard_normal((d, num_thetas)).astype(np.float32)
    return v / np.linalg.norm(v, axis=0, keepdims=True)


# ---- the cases ----


def _torch_inputs(torch, inputs, requires_grad=False):
    converted = {}
    for key, value in inputs.items():
        if isinstance(value, np.ndarray):
            value = torch.from_numpy(value)
            if key in ("nh", "x") and requires_grad:
                value.requires_grad_(True)
        converted[key] = value
    return converted


def _torch_backward(torch, forward, inputs):
    """The gradient of sum(out * grad_output) with respect to nh, by autograd over a forward
    graph built once (so only the backward pass is timed)."""
    t = _torch_inputs(torch, inputs, requires_grad=True)
    grad_output = t.pop("grad_output")
    out = forward(torch, **t)

    def run():
        (grad,) = torch.autograd.grad(out, t["nh"], grad_output, retain_graph=True)
        return grad

    return run


def _without(inputs, *keys):
    return {k: v for k, v in inputs.items() if k not in keys}


class Case:
    """One operation of one workload, with a builder per contender.

    A builder takes (inputs, torch module or None) and returns a callable that computes the
    result once; `elements` counts the unit of work of one call."""

    def __init__(self, name, workload, elements, contenders, unit="steps", terms_per_cell=None, threads=None,
                 counts=False):
        self.name, self.workload, self.elements, self.contenders, self.unit = name, workload, elements, contenders, unit
        # The thread count of every contender of this case, when it is not the run's.
        self.threads = threads
        # Whether the results are exact counts (see check_results).
        self.counts = counts
        # How many float32 terms one output cell sums at most: bounds the rounding differences
        # between contenders that sum in other orders.
        self.terms_per_cell = terms_per_cell or (lambda inputs: 1)


# ---- ect (MunchLab's exact-ECT package, NumPy + Numba: a different system, in the bench extra) ----


def ect_complex(x, edge_index, face=None):
    """The package's complex of these vertices, edges and triangles (node i at x[i])."""
    from ect import EmbeddedComplex

    complex_ = EmbeddedComplex()
    for i, point in enumerate(x.astype(np.float64)):
        complex_.add_node(i, point)
    for a, b in edge_index.T:
        complex_.add_edge(int(a), int(b))
    for triangle in face.T if face is not None else ():
        complex_.add_cell([int(c) for c in triangle], dim=2, check=False)
    return complex_


def ect_calculator(v, lin):
    """The package's calculator for directions v (columns) and len(lin) evenly spaced thresholds
    over lin's range: its default grid, on which it runs its faster kernel."""
    from ect import ECT
    from ect.directions import Directions

    return ECT(directions=Directions.from_vectors(v.T.astype(np.float64)), num_thresh=len(lin),
               bound_radius=float(lin[-1]))


def ect_kernel(i, torch):
    """The package's compiled kernel alone, on the same heights in float64 and its evenly spaced
    float64 grid over lin's range: cells in its compressed layout, built beforehand."""
    from ect.ect import _ect_all_dirs_uniform

    edges, faces = i["edge_index"], i["face"]
    pointers = np.concatenate([np.arange(0, 2 * edges.shape[1], 2), 2 * edges.shape[1] + np.arange(0, 3 * faces.shape[1] + 1, 3)])
    flat = np.concatenate([edges.T.ravel(), faces.T.ravel()]).astype(np.int32)
    signs = np.concatenate([np.full(edges.shape[1], -1), np.full(faces.shape[1], 1)]).astype(np.int32)
    heights = np.ascontiguousarray(i["nh"].T.astype(np.float64))
    grid = np.linspace(float(i["lin"][0]), float(i["lin"][-1]), len(i["lin"]))
    n = i["nh"].shape[0]
    return lambda: _ect_all_dirs_uniform(heights, pointers, flat, signs, grid, n).T[None].astype(np.int32)


def ect_whole_call(i, torch):
    complex_ = ect_complex(i["x"], i["edge_index"], i["face"])
    calculator = ect_calculator(i["v"], i["lin"])
    return lambda: np.asarray(calculator.calculate(complex_)).T[None].astype(np.int32)


def ect_loop(i, torch):
    """One whole call per graph of the batch."""
    calculator = ect_calculator(i["v"], i["lin"])
    graphs = []
    for g in range(i["dim_size"]):
        nodes = np.flatnonzero(i["batch"] == g)
        edges = i["edge_index"][:, np.isin(i["edge_index"][0], nodes)] - nodes[0]
        graphs.append(ect_complex(i["x"][nodes], edges))
    return lambda: np.stack([np.asarray(calculator.calculate(graph)).T for graph in graphs]).astype(np.int32)


def exact_from_coordinates(function):
    return lambda i, torch: lambda: function(
        kelvano.compute_node_heights(i["x"], i["v"]), i["lin"], batch=i.get("batch"), edge_index=i["edge_index"],
        face=i.get("face"), dim_size=i.get("dim_size"))


def two_calls(on_two_threads):
    """exact_ect twice, on two Python threads at once or one after the other on this one."""
    def build(i, torch):
        call = lambda: kelvano_shapes.exact_ect(i["nh"], i["lin"], edge_index=i["edge_index"], face=i["face"])
        if not on_two_threads:
            return lambda: [call() for _ in range(2)][0]
        callers = ThreadPoolExecutor(max_workers=2)
        return lambda: [f.result() for f in [callers.submit(call) for _ in range(2)]][0]

    return build


def _points_elements(i):
    return i["nh"].shape[0] * len(i["lin"]) * i["nh"].shape[1]


def _mesh_elements(i):
    simplices = i["nh"].shape[0] + i["edge_index"].shape[1] + i["face"].shape[1]
    return simplices * len(i["lin"]) * i["nh"].shape[1]


def _exact_elements(i):
    cells = i["x"].shape[0] + i["edge_index"].shape[1] + (i["face"].shape[1] if "face" in i else 0)
    return cells * i["v"].shape[1]


def _kelvano(function, *keys):
    return lambda i, torch: (lambda: function(*(i[k] for k in keys)))


CASES = [
    Case(
        "W1 points forward",
        "W1",
        _points_elements,
        {
            "kelvano": _kelvano(kelvano.compute_ect_points_forward, "nh", "batch", "lin", "dim_size", "scale"),
            "kelvano parallel": _kelvano(kelvano.compute_ect_points_forward_parallel, "nh", "batch", "lin", "dim_size", "scale"),
            "torch": lambda i, torch: (lambda t: lambda: torch_points(torch, **t).numpy())(_torch_inputs(torch, _without(i, "grad_output"))),
            "numpy": lambda i, torch: lambda: numpy_points(**_without(i, "grad_output")),
        },
    ),
    Case(
        "W1 points backward",
        "W1",
        _points_elements,
        {
            "kelvano": _kelvano(kelvano.compute_ect_points_backward, "nh", "batch", "lin", "grad_output", "scale"),
            "kelvano parallel": _kelvano(kelvano.compute_ect_points_backward_parallel, "nh", "batch", "lin", "grad_output", "scale"),
            "torch": lambda i, torch: (lambda run: lambda: run().numpy())(_torch_backward(torch, torch_points, i)),
        },
    ),
    Case(
        "W2 mesh faces forward",
        "W2",
        _mesh_elements,
        terms_per_cell=lambda i: _mesh_elements(i) // (len(i["lin"]) * i["nh"].shape[1] * i["dim_size"]),
        contenders={
            "kelvano": _kelvano(kelvano.compute_ect_faces_forward, "nh", "batch", "edge_index", "face", "lin", "dim_size", "scale"),
            "kelvano parallel": _kelvano(
                kelvano_shapes.ect_faces_forward_parallel, "nh", "batch", "edge_index", "face", "lin", "dim_size", "scale"
            ),
            "torch": lambda i, torch: (lambda t: lambda: torch_mesh(torch, **t).numpy())(_torch_inputs(torch, _without(i, "grad_output"))),
        },
    ),
    Case(
        "W2 mesh faces backward",
        "W2",
        _mesh_elements,
        {
            "kelvano": _kelvano(kelvano.compute_ect_faces_backward, "nh", "batch", "edge_index", "face", "lin", "grad_output", "scale"),
            "kelvano parallel": _kelvano(
                kelvano_shapes.ect_faces_backward_parallel, "nh", "batch", "edge_index", "face", "lin", "grad_output", "scale"
            ),
            "torch": lambda i, torch: (lambda run: lambda: run().numpy())(_torch_backward(torch, torch_mesh, i)),
        },
    ),
    Case(
        "W3 pipeline",
        "W3",
        lambda i: i["x"].shape[0] * i["x"].shape[1] * i["resolution"] * i["v"].shape[1],
        {
            "kelvano parallel": _kelvano(kelvano.compute_ect_batch_parallel, "x", "v", "radius", "resolution", "scale"),
            "torch": lambda i, torch: (lambda t: lambda: torch_pipeline(torch, **t).numpy())(_torch_inputs(torch, i)),
        },
    ),
    Case(
        "W4 channels forward",
        "W4",
        _points_elements,
        {
            "kelvano": _kelvano(kelvano.compute_ect_channels_forward, "nh", "batch", "channels", "lin", "dim_size", "max_channels", "scale"),
            "kelvano parallel": _kelvano(
                kelvano.compute_ect_channels_forward_parallel, "nh", "batch", "channels", "lin", "dim_size", "max_channels", "scale"
            ),
            "torch": lambda i, torch: (lambda t: lambda: torch_channels(torch, **t).numpy())(_torch_inputs(torch, i)),
        },
    ),
    Case(
        "W5 counts",
        "W5",
        lambda i: i["nh"].size,
        {
            "kelvano": _kelvano(kelvano.compute_fast_ect, "nh", "resolution"),
            "kelvano parallel": _kelvano(kelvano.compute_fast_ect_parallel, "nh", "resolution"),
            "numpy": lambda i, torch: lambda: numpy_counts(i["nh"], i["resolution"]),
        },
        unit="heights",
    ),
    Case(
        "W5 counts batched",
        "W5",
        lambda i: i["nh"].size,
        {
            "kelvano": _kelvano(kelvano.compute_fast_ect_batched, "nh", "batch", "dim_size", "resolution"),
            "kelvano parallel": _kelvano(kelvano.compute_fast_ect_batched_parallel, "nh", "batch", "dim_size", "resolution"),
            "numpy": lambda i, torch: lambda: numpy_counts_batched(i["nh"], i["batch"], i["dim_size"], i["resolution"]),
        },
        unit="heights",
    ),
    Case(
        "W6 uniform directions",
        "W6",
        lambda i: i["num_thetas"] * i["d"],
        {
            "kelvano": _kelvano(kelvano.generate_uniform_directions, "num_thetas", "d", "seed"),
            "numpy": lambda i, torch: lambda: numpy_uniform_directions(i["num_thetas"], i["d"], i["seed"]),
        },
        unit="normal draws",
    ),
    Case(
        "W6 node heights",
        "W6",
        lambda i: i["x"].shape[0] * i["v"].shape[1],
        {
            "kelvano": _kelvano(kelvano.compute_node_heights, "x", "v"),
            "numpy": lambda i, torch: lambda: i["x"] @ i["v"],
        },
        unit="heights",
    ),
]

CASES += [
    Case(
        "W7 exact mesh (1 thread)",
        "W7",
        _exact_elements,
        {
            "kelvano": lambda i, torch: lambda: kelvano_shapes.exact_ect(i["nh"], i["lin"], edge_index=i["edge_index"], face=i["face"]),
            "kelvano from coordinates": exact_from_coordinates(kelvano_shapes.exact_ect),
            "ect kernel": ect_kernel,
            "ect whole call": ect_whole_call,
        },
        unit="cell heights",
        threads=1,
        counts=True,
    ),
    Case(
        "W7 exact mesh, two callers (1 thread each)",
        "W7",
        lambda i: 2 * _exact_elements(i),
        {"kelvano": two_calls(on_two_threads=False), "kelvano two threads": two_calls(on_two_threads=True)},
        unit="cell heights",
        threads=1,
    ),
    Case(
        "W8 exact graphs (1 thread)",
        "W8",
        _exact_elements,
        {
            "kelvano": exact_from_coordinates(kelvano_shapes.exact_ect),
            "ect loop": ect_loop,
        },
        unit="cell heights",
        threads=1,
        counts=True,
    ),
]

# Results that are random draws of another generator cannot be compared value by value.
UNCOMPARABLE = {("W6 uniform directions", "numpy")}
