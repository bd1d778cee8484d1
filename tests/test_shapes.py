"""kelvano_shapes: the exact transform of complexes against a float64 count, its arguments and
errors, and calls that run beside other Python threads."""
import functools
import inspect
import pathlib
import shutil
import subprocess
import threading
import time
from concurrent.futures import ThreadPoolExecutor

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import kelvano
import kelvano_shapes as ks
from conftest import assert_same_bits, run_python

F32 = np.float32
TESTS = pathlib.Path(__file__).resolve().parent
I64 = np.int64
EXACT = [ks.exact_ect, ks.exact_ect_parallel]


def exact64(nh, lin, batch=None, edge_index=None, face=None, dim_size=None):
    """The counts from their definition, in float64: per object, threshold and direction, the
    cells whose height is <= the threshold, signed (-1)^dimension. A simplex's height is the
    largest of its vertices' (np.fmax: a NaN loses against a number)."""
    nh = np.asarray(nh, np.float64)
    lin = np.asarray(lin, np.float64)
    if dim_size is None:
        dim_size = 1 if batch is None else int(batch.max()) + 1 if len(batch) else 0
    batch = np.zeros(len(nh), I64) if batch is None else batch
    out = np.zeros((dim_size, len(lin), nh.shape[1]), np.int64)

    def add(heights, owners, sign):
        counted = heights[:, None, :] <= lin[None, :, None]  # False for NaN
        np.add.at(out, owners, sign * counted.astype(np.int64))

    add(nh, batch, 1)
    for sign, simplices in ((-1, edge_index), (1, face)):
        if simplices is not None and simplices.shape[1] > 0:
            heights = nh[simplices[0]]
            for row in simplices[1:]:
                heights = np.fmax(heights, nh[row])
            add(heights, batch[simplices[0]], sign)
    return out


def check_exact(**kwargs):
    expected = exact64(**kwargs)
    for function in EXACT:
        got = function(**kwargs)
        assert got.dtype == np.int32
        np.testing.assert_array_equal(got, expected, err_msg=function.__name__)


def triangle_with_tail():
    """A filled triangle 0-1-2 with a tail edge 2-3 and an isolated vertex 4, in two directions."""
    nh = np.array([[0.0, 1.0], [0.5, 0.5], [1.0, 0.0], [1.5, -1.0], [-2.0, 2.0]], F32)
    edges = np.array([[0, 1, 2, 2], [1, 2, 0, 3]], I64)
    faces = np.array([[0], [1], [2]], I64)
    return nh, edges, faces


def test_a_filled_triangle_with_a_tail_and_an_isolated_vertex():
    nh, edges, faces = triangle_with_tail()
    lin = np.array([-3.0, 0.0, 0.5, 1.0, 1.5, 3.0], F32)
    got = ks.exact_ect(nh, lin, edge_index=edges, face=faces)
    # Direction 0: heights 0, .5, 1, 1.5, -2, and thresholds at the heights (ties count): the
    # isolated vertex and the growing triangle are two components from threshold 0 on.
    # Direction 1: heights 1, .5, 0, -1, 2: one component until the isolated vertex enters at 3.
    expected = np.array([[[0, 0], [2, 1], [2, 1], [2, 1], [2, 1], [2, 2]]])
    np.testing.assert_array_equal(got, expected)
    check_exact(nh=nh, lin=lin, edge_index=edges, face=faces)


NAN = np.nan


@pytest.mark.parametrize(
    "case",
    [
        # heights exactly at thresholds, repeated thresholds, infinite ones
        dict(nh=np.array([[0.25], [0.25], [-0.5]], F32), lin=np.array([-np.inf, -0.5, 0.25, 0.25, np.inf], F32),
             edge_index=np.array([[0, 1], [1, 2]], I64)),
        # NaN heights: a NaN vertex is never counted; a simplex takes its other vertices' height,
        # and is never counted when all of its vertices are NaN
        dict(nh=np.array([[NAN, 1.0], [0.5, NAN], [NAN, NAN], [0.0, 0.0]], F32), lin=np.linspace(-1, 1, 9, dtype=F32),
             edge_index=np.array([[0, 0, 2, 1], [1, 2, 2, 3]], I64), face=np.array([[0, 2], [1, 2], [3, 2]], I64)),
        # infinite heights: +inf is counted at an infinite threshold only
        dict(nh=np.array([[np.inf], [-np.inf], [1.0]], F32), lin=np.array([-np.inf, 0.0, np.inf], F32),
             edge_index=np.array([[0, 1], [1, 2]], I64)),
        # objects without vertices, and a batch that is not sorted
        dict(nh=np.array([[0.1], [0.2], [0.3]], F32), lin=np.array([0.0, 0.2, 0.4], F32),
             batch=np.array([3, 0, 3], I64), edge_index=np.array([[0], [2]], I64), dim_size=5),
        # duplicate edges and faces count twice; an edge from a vertex to itself has its height
        dict(nh=np.array([[0.0, 1.0], [1.0, 0.0], [0.5, 0.5]], F32), lin=np.array([0.0, 0.5, 1.0], F32),
             edge_index=np.array([[0, 0, 1, 2], [1, 1, 1, 0]], I64), face=np.array([[0, 0], [1, 1], [2, 2]], I64)),
        # a simplex belongs to the object of its first vertex, wherever its others lie
        dict(nh=np.array([[0.0], [1.0]], F32), lin=np.array([0.5, 1.0], F32),
             batch=np.array([0, 1], I64), edge_index=np.array([[0, 1], [1, 0]], I64)),
        # no vertices at all, no thresholds, no directions
        dict(nh=np.zeros((0, 3), F32), lin=np.array([0.0], F32)),
        dict(nh=np.zeros((4, 2), F32), lin=np.zeros(0, F32), edge_index=np.array([[0], [1]], I64)),
        dict(nh=np.zeros((4, 0), F32), lin=np.zeros(3, F32), edge_index=np.array([[0], [1]], I64)),
        # signed zeros are equal heights and equal thresholds
        dict(nh=np.array([[-0.0], [0.0]], F32), lin=np.array([-0.0, 0.0], F32), edge_index=np.array([[0], [1]], I64)),
    ],
    ids=["ties", "nan", "infinities", "empty-objects", "duplicates", "first-vertex-object",
         "no-vertices", "no-thresholds", "no-directions", "signed-zeros"],
)
def test_exact_counts_match_a_float64_count(case):
    check_exact(**case)


def test_arguments_in_any_memory_layout():
    rng = np.random.default_rng(1)
    nh = rng.uniform(-1, 1, (40, 24)).astype(F32)
    edges = rng.integers(0, 40, (2, 60))
    faces = rng.integers(0, 40, (3, 30))
    lin = np.linspace(-1, 1, 17, dtype=F32)
    expected = exact64(nh, lin, edge_index=edges, face=faces)
    for args in [
        (np.asfortranarray(nh), lin[::-1][::-1], None, np.asfortranarray(edges), np.asfortranarray(faces)),
        (nh[:, ::-1][:, ::-1], np.repeat(lin, 2)[::2], None, edges[::-1][::-1], faces[:, ::-1][:, ::-1]),
    ]:
        for function in EXACT:
            np.testing.assert_array_equal(function(*args), expected)


@pytest.mark.parametrize("function", EXACT, ids=lambda f: f.__name__)
def test_a_result_without_elements_may_have_many_objects(function):
    assert function(np.zeros((3, 2), F32), np.zeros(0, F32), dim_size=2**40).shape == (2**40, 0, 2)


def test_defaults_one_object_or_as_many_as_batch_names():
    nh = np.array([[0.0], [1.0]], F32)
    lin = np.array([1.0], F32)
    assert ks.exact_ect(nh, lin).shape == (1, 1, 1)
    assert ks.exact_ect(nh, lin, dim_size=3).tolist() == [[[2]], [[0]], [[0]]]
    assert ks.exact_ect(nh, lin, batch=np.array([2, 0], I64)).tolist() == [[[1]], [[0]], [[1]]]
    assert ks.exact_ect(np.zeros((0, 1), F32), lin, batch=np.zeros(0, I64)).shape == (0, 1, 1)


@st.composite
def complexes(draw):
    n, d, t = draw(st.integers(0, 12)), draw(st.integers(0, 20)), draw(st.integers(0, 7))
    objects = draw(st.integers(1, 3))
    grid = st.sampled_from([-1.0, -0.5, 0.0, 0.25, 0.5, 1.0])  # heights often tie with thresholds
    values = grid | st.sampled_from([np.nan, np.inf, -np.inf]) | st.floats(-2, 2, width=32)
    simplex = lambda rows: hnp.arrays(I64, (rows, draw(st.integers(0, 15))), elements=st.integers(0, max(n - 1, 0)))
    return dict(
        nh=draw(hnp.arrays(F32, (n, d), elements=values)),
        lin=np.sort(draw(hnp.arrays(F32, t, elements=grid | st.floats(-2, 2, width=32)))),
        batch=draw(hnp.arrays(I64, n, elements=st.integers(0, objects - 1))),
        edge_index=draw(simplex(2)) if n else None,
        face=draw(simplex(3)) if n else None,
        dim_size=objects,
    )


@settings(max_examples=150, deadline=None)
@given(case=complexes())
def test_exact_counts_of_random_complexes(case):
    check_exact(**case)


def test_text_signatures():
    for function in EXACT:
        assert str(inspect.signature(function)) == "(nh, lin, batch=None, edge_index=None, face=None, dim_size=None)"
    assert ks.__all__[: len(ks._native.__all__)] == ks._native.__all__  # the Python tools follow


def test_python_defaults_are_kelvanos():
    from kelvano_shapes import _backend

    def default_scale(function):
        return inspect.signature(function).parameters["scale"].default

    assert default_scale(kelvano.compute_ect_points_forward) == _backend.DEFAULT_SCALE
    assert default_scale(kelvano.compute_ect_channels_forward) == _backend.DEFAULT_CHANNEL_SCALE


# ---- the smoothed graph and mesh transforms on the pool: the bits of kelvano's ----

NO_FACES = np.zeros((3, 0), I64)


def mesh_calls(nh, batch, edges, faces, lin, objects, grad_output, scale):
    """(kelvano_shapes call, kelvano call) pairs of the four transforms on one mesh."""
    return {
        "edges_forward": (lambda: ks.ect_edges_forward_parallel(nh, batch, edges, lin, objects, scale),
                          lambda: kelvano.compute_ect_edges_forward(nh, batch, edges, lin, objects, scale)),
        "edges_backward": (lambda: ks.ect_edges_backward_parallel(nh, batch, edges, lin, grad_output, scale),
                           lambda: kelvano.compute_ect_edges_backward(nh, batch, edges, lin, grad_output, scale)),
        "faces_forward": (lambda: ks.ect_faces_forward_parallel(nh, batch, edges, faces, lin, objects, scale),
                          lambda: kelvano.compute_ect_faces_forward(nh, batch, edges, faces, lin, objects, scale)),
        "faces_backward": (lambda: ks.ect_faces_backward_parallel(nh, batch, edges, faces, lin, grad_output, scale),
                           lambda: kelvano.compute_ect_faces_backward(nh, batch, edges, faces, lin, grad_output, scale)),
    }


@st.composite
def meshes(draw):
    n, d, t = draw(st.integers(1, 12)), draw(st.integers(0, 40)), draw(st.integers(0, 7))
    objects = draw(st.integers(1, 3))
    values = st.floats(-1.25, 1.25, width=32) | st.sampled_from([np.nan, np.inf, -np.inf, 0.0, -0.0, 0.5])
    simplex = lambda rows: hnp.arrays(I64, (rows, draw(st.integers(0, 15))), elements=st.integers(0, n - 1))
    return (
        draw(hnp.arrays(F32, (n, d), elements=values)),
        draw(hnp.arrays(I64, n, elements=st.integers(0, objects - 1))),
        draw(simplex(2)),
        draw(simplex(3)),
        draw(hnp.arrays(F32, t, elements=values)),
        objects,
        draw(hnp.arrays(F32, (objects, t, d), elements=values)),
        draw(st.sampled_from([50.0, 500.0, 1.0, 0.0, -3.0])),
    )


@pytest.mark.parametrize("name", ["edges_forward", "edges_backward", "faces_forward", "faces_backward"])
@settings(max_examples=60, deadline=None)
@given(mesh=meshes())
def test_mesh_twins_have_kelvanos_bits(name, mesh):
    ours, theirs = mesh_calls(*mesh)[name]
    assert_same_bits(ours(), theirs())


def torus_mesh(n, rng, d=48, t=24):
    """An n x n torus grid (n^2 vertices, 3n^2 edges, 2n^2 triangles) with random heights."""
    i, j = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
    vertex = lambda a, b: ((a % n) * n + (b % n)).ravel()
    edges = np.concatenate([np.stack([vertex(i, j), vertex(i + 1, j)]), np.stack([vertex(i, j), vertex(i, j + 1)]),
                            np.stack([vertex(i, j), vertex(i + 1, j + 1)])], axis=1)
    faces = np.concatenate([np.stack([vertex(i, j), vertex(i + 1, j), vertex(i + 1, j + 1)]),
                            np.stack([vertex(i, j), vertex(i, j + 1), vertex(i + 1, j + 1)])], axis=1)
    nh = rng.uniform(-1, 1, (n * n, d)).astype(F32)
    return nh, edges, faces, np.linspace(-1, 1, t, dtype=F32)


def test_mesh_twins_on_a_torus_in_any_memory_layout():
    rng = np.random.default_rng(6)
    nh, edges, faces, lin = torus_mesh(20, rng)
    batch = (np.arange(len(nh)) >= 200).astype(I64)
    grad_output = rng.standard_normal((2, len(lin), nh.shape[1])).astype(F32)
    for args in [(nh, batch, edges, faces, lin, 2, grad_output, 50.0),
                 (np.asfortranarray(nh), batch, np.asfortranarray(edges), faces[:, ::-1][:, ::-1], lin, 2,
                  np.asfortranarray(grad_output), 7.0)]:
        for ours, theirs in mesh_calls(*args).values():
            assert_same_bits(ours(), theirs())


# ---- errors: TypeError or ValueError naming the argument, before any work ----

NH = np.zeros((3, 2), F32)
LIN = np.array([0.0, 1.0], F32)
EDGES = np.array([[0, 1], [1, 2]], I64)

EXACT_ERRORS = [
    (dict(nh=[[0.0]]), TypeError, "argument 'nh' must be a 2-d numpy.ndarray of float32, not list"),
    (dict(nh=NH.astype(np.float64)), TypeError,
     "argument 'nh' must be a 2-d numpy.ndarray of float32, not a 2-d numpy.ndarray of float64"),
    (dict(lin=LIN[None]), TypeError,
     "argument 'lin' must be a 1-d numpy.ndarray of float32, not a 2-d numpy.ndarray of float32"),
    (dict(batch=np.zeros(3, np.int32)), TypeError,
     "argument 'batch' must be a 1-d numpy.ndarray of int64, not a 1-d numpy.ndarray of int32"),
    (dict(edge_index=EDGES[0]), TypeError,
     "argument 'edge_index' must be a 2-d numpy.ndarray of int64, not a 1-d numpy.ndarray of int64"),
    (dict(face="abc"), TypeError, "argument 'face' must be a 2-d numpy.ndarray of int64, not str"),
    (dict(dim_size=1.5), TypeError, "argument 'dim_size': 'float' object cannot be interpreted as an integer"),
    (dict(dim_size=-1), ValueError, "argument 'dim_size' must be an integer in [0, 2**64), not -1"),
    (dict(dim_size=0), ValueError, "dim_size must be >= 1"),
    (dict(lin=np.array([0.0, 1.0, 0.5], F32)), ValueError, "lin must be non-decreasing, but lin[2]=0.5 is below lin[1]=1"),
    (dict(lin=np.array([0.0, np.nan], F32)), ValueError, "lin must not hold NaN, but lin[1]=nan"),
    (dict(batch=np.zeros(2, I64)), ValueError, "batch must have one entry per row of nh (3), not 2"),
    (dict(batch=np.array([0, -1, 0], I64)), ValueError, "batch[1]=-1 is negative"),
    (dict(batch=np.array([0, 2, 0], I64), dim_size=2), ValueError, "batch[1]=2 is out of range [0, 2)"),
    (dict(face=EDGES), ValueError, "face must have 3 rows (one per vertex), not 2"),
    (dict(edge_index=np.array([[0, 1], [1, 3]], I64)), ValueError,
     "edge_index[1, 1]=3 is out of range [0, 3): nh has 3 rows"),
    (dict(face=np.array([[0], [-1], [2]], I64)), ValueError, "face[1, 0]=-1 is out of range [0, 3): nh has 3 rows"),
    (dict(edge_index=np.zeros((3, 4), I64)), ValueError, "edge_index must have 2 rows (one per vertex), not 3"),
    # Three edges given one per row, as graph and mesh libraries hold them.
    (dict(edge_index=np.array([[0, 1], [1, 2], [2, 0]], I64)), ValueError,
     "edge_index must have 2 rows (one per vertex), not 3; an array of one simplex per row goes in transposed: "
     "pass edge_index.T"),
    (dict(dim_size=2**62), ValueError, "the result of 4611686018427387904 x 2 x 2 elements is too large: its "
     "non-zero extents span more bytes than an array can address, as NumPy counts them"),
    # Zero thresholds: no elements, but NumPy cannot address an array of these extents either.
    (dict(lin=LIN[:0], dim_size=2**61), ValueError, "the result of 2305843009213693952 x 0 x 2 elements is too "
     "large: its non-zero extents span more bytes than an array can address, as NumPy counts them"),
]


@pytest.mark.parametrize("function", EXACT, ids=lambda f: f.__name__)
@pytest.mark.parametrize("overrides,error,message", EXACT_ERRORS, ids=[m for _, _, m in EXACT_ERRORS])
def test_exact_errors(function, overrides, error, message):
    kwargs = {"nh": NH, "lin": LIN, **overrides}
    with pytest.raises(error) as raised:
        function(**kwargs)
    assert str(raised.value) == message


GRAD = np.zeros((1, 2, 2), F32)
MESH_ERRORS = [
    (ks.ect_edges_forward_parallel, dict(batch=np.zeros(2, I64)), ValueError,
     "batch must have one entry per row of nh (3), not 2"),
    (ks.ect_edges_forward_parallel, dict(batch=np.array([0, 1, 0], I64)), ValueError, "batch[1]=1 is out of range [0, 1)"),
    (ks.ect_edges_forward_parallel, dict(dim_size=0), ValueError, "dim_size must be >= 1"),
    (ks.ect_edges_forward_parallel, dict(edge_index=np.array([[0], [3]], I64)), ValueError,
     "edge_index[1, 0]=3 is out of range [0, 3): nh has 3 rows"),
    (ks.ect_edges_forward_parallel, dict(scale="x"), TypeError, "argument 'scale': must be real number, not str"),
    (ks.ect_faces_forward_parallel, dict(face=EDGES), ValueError, "face must have 3 rows (one per vertex), not 2"),
    (ks.ect_faces_forward_parallel, dict(face=np.zeros((3, 1), np.int32)), TypeError,
     "argument 'face' must be a 2-d numpy.ndarray of int64, not a 2-d numpy.ndarray of int32"),
    (ks.ect_edges_backward_parallel, dict(grad_output=np.zeros((1, 3, 2), F32)), ValueError,
     "grad_output must have shape (objects, 2, 2) with objects >= 1, one row per threshold and one column "
     "per direction, not (1, 3, 2)"),
    (ks.ect_faces_backward_parallel, dict(grad_output=np.zeros((0, 2, 2), F32)), ValueError,
     "grad_output must have shape (objects, 2, 2) with objects >= 1, one row per threshold and one column "
     "per direction, not (0, 2, 2)"),
    (ks.ect_faces_backward_parallel, dict(batch=np.array([0, 0, 1], I64)), ValueError, "batch[2]=1 is out of range [0, 1)"),
]


@pytest.mark.parametrize("function,overrides,error,message", MESH_ERRORS, ids=[m for *_, m in MESH_ERRORS])
def test_mesh_errors(function, overrides, error, message):
    defaults = dict(nh=NH, batch=np.zeros(3, I64), edge_index=EDGES, face=np.array([[0], [1], [2]], I64), lin=LIN,
                    dim_size=1, grad_output=GRAD)
    parameters = inspect.signature(function).parameters
    kwargs = {name: value for name, value in {**defaults, **overrides}.items() if name in parameters}
    with pytest.raises(error) as raised:
        function(**kwargs)
    assert str(raised.value) == message


def test_argument_parsing_errors():
    with pytest.raises(TypeError, match=r"^exact_ect\(\) missing 1 required positional argument: 'lin'$"):
        ks.exact_ect(NH)
    with pytest.raises(TypeError, match=r"^exact_ect\(\) got an unexpected keyword argument 'edges'$"):
        ks.exact_ect(NH, LIN, edges=EDGES)


# ---- the interpreter lock ----


def ticks_of_another_thread_during(call):
    """How many 1 ms sleeps this thread completes while `call` runs on another thread: a sleep
    releases the interpreter lock, and its thread needs it back to count."""
    worker = threading.Thread(target=call)
    ticks = 0
    worker.start()
    while worker.is_alive():
        time.sleep(0.001)
        ticks += 1
    worker.join()
    return ticks


def test_other_threads_run_while_a_call_computes():
    rng = np.random.default_rng(2)
    nh = rng.uniform(-1, 1, (20000, 512)).astype(F32)
    edges = rng.integers(0, len(nh), (2, 200000))
    lin = np.linspace(-1, 1, 64, dtype=F32)
    # kelvano's functions hold the lock throughout: this thread counts only before and after.
    held = ticks_of_another_thread_during(
        lambda: kelvano.compute_ect_edges_forward(nh[:, :32], np.zeros(len(nh), I64), edges, lin, 1))
    released = ticks_of_another_thread_during(lambda: ks.exact_ect(nh, lin, edge_index=edges))
    assert released > 10 * max(held, 1), (held, released)


def test_concurrent_threads_get_the_bits_of_one_thread():
    """Every call of kelvano_shapes releases the interpreter lock, so calls from several threads
    overlap, the mesh transforms each with workers of the pool: each must still get the bits of
    a call made alone."""
    rng = np.random.default_rng(3)
    calls = []
    for n in (5, 12, 19):
        nh, edges, faces, lin = torus_mesh(n, rng, d=40, t=33)
        batch = np.sort(rng.integers(0, 4, len(nh)))
        grad_output = rng.standard_normal((4, len(lin), nh.shape[1])).astype(F32)
        calls += [functools.partial(exact, nh, lin, batch=batch, edge_index=edges, face=faces, dim_size=4)
                  for exact in EXACT]
        calls += [ours for ours, _ in mesh_calls(nh, batch, edges, faces, lin, 4, grad_output, 50.0).values()]
    expected = [call() for call in calls]

    def call(i):
        return i % len(calls), calls[i % len(calls)]()

    with ThreadPoolExecutor(max_workers=4) as callers:
        for i, got in callers.map(call, range(4 * len(calls))):
            assert got.dtype == expected[i].dtype
            np.testing.assert_array_equal(got.view(np.uint32), expected[i].view(np.uint32))


# ---- the built module ----


def test_only_the_init_function_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    path = ks._native.__file__
    out = subprocess.run([nm, "-D", "--defined-only", path], capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in out.splitlines()] == ["PyInit__native"]
    assert ".abi3." in path



# ---- one pool per process, whichever module starts it ----

FORK_AFTER_THE_OTHER_MODULE = """
    import os, sys
    import numpy as np
    sys.path.insert(0, {tests!r})
    import kelvano, kelvano_shapes as ks
    from conftest import report_child

    rng = np.random.default_rng(4)
    nh = rng.uniform(-1, 1, (300, 64)).astype(np.float32)
    batch = np.zeros(300, np.int64)
    lin = np.linspace(-1, 1, 16, dtype=np.float32)
    edges = rng.integers(0, 300, (2, 600))
    in_parent, in_child = {parent!r}, {child!r}
    calls = {{
        "kelvano": (lambda: kelvano.compute_ect_points_forward_parallel(nh, batch, lin, 1),
                    lambda: kelvano.compute_ect_points_forward(nh, batch, lin, 1)),
        "kelvano_shapes": (lambda: ks.exact_ect_parallel(nh, lin, edge_index=edges),
                           lambda: ks.exact_ect(nh, lin, edge_index=edges)),
    }}
    calls[in_parent][0]()  # a parallel region in the parent
    expected = calls[in_child][1]()  # on the calling thread, no region

    pid = os.fork()
    if pid == 0:
        ok = calls[in_child][0]().tobytes() == expected.tobytes()
        os._exit(0 if ok else 2)
    report_child(pid)
"""


@pytest.mark.parametrize("parent,child", [("kelvano", "kelvano_shapes"), ("kelvano_shapes", "kelvano")])
def test_a_child_forked_after_either_module_ran_a_region_computes_in_the_other(parent, child):
    # GCC's runtime hangs in a child forked after the parent ran a parallel region. Both modules
    # load one shared library holding the pool, so the child knows, whichever module ran it.
    proc = run_python(FORK_AFTER_THE_OTHER_MODULE.format(tests=str(TESTS), parent=parent, child=child),
                      env={"OMP_NUM_THREADS": "2"}, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert "child exit 0" in proc.stdout, proc.stdout + proc.stderr


FORK_AFTER_TORCH = """
    import os, sys
    import numpy as np
    sys.path.insert(0, {tests!r})
    import kelvano, kelvano_shapes as ks
    import torch
    from conftest import report_child

    x = torch.randn(1000, 1000)
    (x @ x).sum()  # a region of PyTorch's OpenMP runtime, none of kelvano's
    rng = np.random.default_rng(4)
    nh = rng.uniform(-1, 1, (300, 64)).astype(np.float32)
    lin = np.linspace(-1, 1, 16, dtype=np.float32)
    edges = rng.integers(0, 300, (2, 600))
    expected = ks.exact_ect(nh, lin, edge_index=edges)

    pid = os.fork()
    if pid == 0:
        ok = ks.exact_ect_parallel(nh, lin, edge_index=edges).tobytes() == expected.tobytes()
        points = kelvano.compute_ect_points_forward_parallel(nh, np.zeros(300, np.int64), lin, 1)
        ok = ok and points.tobytes() == kelvano.compute_ect_points_forward(nh, np.zeros(300, np.int64), lin, 1).tobytes()
        os._exit(0 if ok else 2)
    report_child(pid, timeout=60)
"""


def test_a_child_forked_after_pytorch_ran_a_region_computes():
    # PyTorch bundles the same OpenMP runtime: its region alone would make the child's pool hang.
    pytest.importorskip("torch")
    proc = run_python(FORK_AFTER_TORCH.format(tests=str(TESTS)), env={"OMP_NUM_THREADS": "2"}, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert "child exit 0" in proc.stdout, proc.stdout + proc.stderr


# ---- the parallel functions give the sequential bits for any worker count ----

SAME_BITS_WITH_WORKERS = """
    import numpy as np
    import kelvano, kelvano_shapes as ks

    rng = np.random.default_rng(5)
    ok = True
    for n, d, objects in [(1, 1, 1), (37, 5, 2), (500, 64, 3), (2000, 200, 7), (50, 130, 1)]:
        nh = rng.uniform(-1, 1, (n, d)).astype(np.float32)
        nh[rng.random((n, d)) < 0.05] = np.nan
        args = dict(nh=nh, lin=np.sort(rng.uniform(-1, 1, 21)).astype(np.float32),
                    batch=rng.integers(0, objects, n), edge_index=rng.integers(0, n, (2, 3 * n)),
                    face=rng.integers(0, n, (3, 2 * n)), dim_size=objects)
        ok = ok and ks.exact_ect_parallel(**args).tobytes() == ks.exact_ect(**args).tobytes()
        a = args
        grad_output = rng.standard_normal((objects, 21, d)).astype(np.float32)
        for ours, theirs in [
            (ks.ect_edges_forward_parallel(nh, a["batch"], a["edge_index"], a["lin"], objects),
             kelvano.compute_ect_edges_forward(nh, a["batch"], a["edge_index"], a["lin"], objects)),
            (ks.ect_faces_backward_parallel(nh, a["batch"], a["edge_index"], a["face"], a["lin"], grad_output),
             kelvano.compute_ect_faces_backward(nh, a["batch"], a["edge_index"], a["face"], a["lin"], grad_output)),
        ]:
            same_nans = np.array_equal(np.isnan(ours), np.isnan(theirs))
            ok = ok and same_nans and ours[~np.isnan(ours)].tobytes() == theirs[~np.isnan(theirs)].tobytes()
    print("same", ok)
"""


@pytest.mark.parametrize("workers", [1, 2, 8])
def test_parallel_functions_give_the_sequential_bits_with_any_worker_count(workers):
    proc = run_python(SAME_BITS_WITH_WORKERS, env={"OMP_NUM_THREADS": str(workers)}, timeout=300)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["same", "True"], proc.stdout


# ---- no argument a caller can build ends in anything but a result, TypeError or ValueError ----


@st.composite
def near_valid_arguments(draw, function):
    """Arguments of every parameter of `function`, mostly of the right kind and often
    inconsistent: lengths off by one, indices out of range, wrong shapes, dtypes or NaN
    thresholds. Some are left out (the function's default, or a missing argument)."""
    n, d, t, objects = (draw(st.integers(0, k)) for k in (5, 4, 4, 3))
    any_float = st.floats(width=32) | st.sampled_from([np.nan, np.inf, 0.5])
    index = st.integers(-2, 6)
    candidates = {
        "nh": hnp.arrays(st.sampled_from([F32, F32, np.float64]), st.sampled_from([(n, d), (n, d), (n,)]), elements=any_float),
        "lin": hnp.arrays(F32, st.sampled_from([(t,), (t, 1)]), elements=any_float).map(lambda a: np.sort(a, axis=0) if a.size and a[0] == a[0] else a),
        "batch": st.none() | hnp.arrays(st.sampled_from([I64, I64, np.int32]), st.integers(max(n - 1, 0), n + 1), elements=index),
        "edge_index": st.none() | hnp.arrays(I64, st.tuples(st.integers(1, 3), st.integers(0, 4)), elements=index),
        "face": st.none() | hnp.arrays(I64, st.tuples(st.integers(2, 3), st.integers(0, 4)), elements=index),
        "dim_size": st.none() | st.integers(-1, 4) | st.sampled_from([2**62, 1.5, "2"]),
        "grad_output": hnp.arrays(F32, st.tuples(st.integers(0, objects + 1), st.integers(t, t + 1), st.integers(d, d + 1)), elements=any_float),
        "scale": st.floats(width=32) | st.sampled_from([50.0, "x"]),
    }
    return {name: draw(candidates[name]) for name in inspect.signature(function).parameters
            if draw(st.integers(0, 9)) > 0}


SHAPES_FUNCTIONS = [getattr(ks, name) for name in ks._native.__all__]  # the native functions


@pytest.mark.parametrize("function", SHAPES_FUNCTIONS, ids=lambda f: f.__name__)
@settings(max_examples=80, deadline=None)
@given(data=st.data())
def test_any_arguments_give_a_result_or_an_ordinary_error(function, data):
    kwargs = data.draw(near_valid_arguments(function))
    try:
        out = function(**kwargs)
    except (TypeError, ValueError):
        return
    assert isinstance(out, np.ndarray) and out.dtype in (np.float32, np.int32)
