"""The parallel twins and the batch pipeline: the bits of the sequential computation for any worker
count, in forked children and under concurrent callers."""
import functools
import os
import pathlib
import re
import subprocess
import sys
from types import SimpleNamespace

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import kelvano
from conftest import assert_same_bits, internal_failure_type, run_python
from float32_strategies import HUGE, float32_values

F32 = np.float32
I64 = np.int64
TESTS = pathlib.Path(__file__).resolve().parent


def stacked_heights(x, v):
    out = np.zeros((x.shape[0], x.shape[1], v.shape[1]), F32)
    for b, cloud in enumerate(x):
        out[b] = kelvano.compute_node_heights(cloud, v)
    return out


def three_step_pipeline(x, v, radius, resolution, scale=50.0):
    """compute_node_heights, generate_lin and a one-object compute_ect_points_forward per cloud."""
    lin = kelvano.generate_lin(radius, resolution)
    out = np.zeros((x.shape[0], resolution, v.shape[1]), F32)
    for b, cloud in enumerate(x):
        heights = kelvano.compute_node_heights(cloud, v)
        out[b] = kelvano.compute_ect_points_forward(heights, np.zeros(len(cloud), I64), lin, 1, scale)[0]
    return out


# Each parallel function and its sequential computation.
TWINS = {
    "compute_ect_points_forward_parallel": kelvano.compute_ect_points_forward,
    "compute_ect_points_backward_parallel": kelvano.compute_ect_points_backward,
    "compute_ect_channels_forward_parallel": kelvano.compute_ect_channels_forward,
    "compute_fast_ect_parallel": kelvano.compute_fast_ect,
    "compute_fast_ect_batched_parallel": kelvano.compute_fast_ect_batched,
    "compute_node_heights_batch_parallel": stacked_heights,
    "compute_ect_batch_parallel": three_step_pipeline,
}

# Mostly values near the unit range, with the special values that must pass through unchanged.
values = float32_values(-1.25, 1.25, [np.nan, np.inf, -np.inf, 0.0, -0.0, 1.0, -1.0, HUGE])
scales = st.sampled_from([50.0, 500.0, 1.0, 0.0, -3.0]) | st.floats(width=32, allow_subnormal=False)


@st.composite
def node_inputs(draw):
    n, d, t = draw(st.integers(0, 10)), draw(st.integers(0, 5)), draw(st.integers(0, 6))
    objects, channels = draw(st.integers(1, 3)), draw(st.integers(1, 3))
    extra = draw(st.integers(0, 2))  # index arrays may be longer than N
    return SimpleNamespace(
        nh=draw(hnp.arrays(F32, (n, d), elements=values)),
        batch=draw(hnp.arrays(I64, n + extra, elements=st.integers(0, objects - 1))),
        channels=draw(hnp.arrays(I64, n + extra, elements=st.integers(0, channels - 1))),
        lin=draw(hnp.arrays(F32, t, elements=values)),
        objects=objects,
        max_channels=channels,
        scale=draw(scales),
        grad_output=draw(hnp.arrays(F32, (objects, t + draw(st.integers(0, 1)), d + extra), elements=values)),
        resolution=draw(st.integers(1, 9)),
    )


@st.composite
def cloud_inputs(draw):
    b, n, p, m = (draw(st.integers(0, k)) for k in (3, 6, 4, 4))
    return SimpleNamespace(
        x=draw(hnp.arrays(F32, (b, n, p), elements=values)),
        v=draw(hnp.arrays(F32, (p, m), elements=values)),
        radius=draw(values),
        resolution=draw(st.integers(2, 8)),
        scale=draw(scales),
    )


ARGUMENTS = {
    "compute_ect_points_forward_parallel": node_inputs().map(lambda a: (a.nh, a.batch, a.lin, a.objects, a.scale)),
    "compute_ect_points_backward_parallel": node_inputs().map(lambda a: (a.nh, a.batch, a.lin, a.grad_output, a.scale)),
    "compute_ect_channels_forward_parallel": node_inputs().map(
        lambda a: (a.nh, a.batch, a.channels, a.lin, a.objects, a.max_channels, a.scale)
    ),
    "compute_fast_ect_parallel": node_inputs().map(lambda a: (a.nh, a.resolution)),
    "compute_fast_ect_batched_parallel": node_inputs().map(lambda a: (a.nh, a.batch, a.objects, a.resolution)),
    "compute_node_heights_batch_parallel": cloud_inputs().map(lambda a: (a.x, a.v)),
    "compute_ect_batch_parallel": cloud_inputs().map(lambda a: (a.x, a.v, a.radius, a.resolution, a.scale)),
}


@pytest.mark.parametrize("name", TWINS)
@settings(max_examples=40, deadline=None)
@given(data=st.data())
def test_parallel_twin_has_the_same_bits(name, data):
    args = data.draw(ARGUMENTS[name])
    assert_same_bits(getattr(kelvano, name)(*args), TWINS[name](*args))


def nan_with_bits(bits):
    return np.array([bits], np.uint32).view(F32)[0]


NAN_A, NAN_B = nan_with_bits(0x7FC12345), nan_with_bits(0xFFC54321)


@pytest.mark.parametrize(
    "name,args",
    [
        ("compute_ect_points_forward_parallel", (np.array([[NAN_A], [NAN_B]]), np.zeros(2, I64), np.zeros(3, F32), 1, 1.0)),
        ("compute_ect_channels_forward_parallel", (np.array([[NAN_A], [NAN_B]]), np.zeros(2, I64), np.zeros(2, I64), np.zeros(3, F32), 1, 1, 1.0)),
        ("compute_ect_points_backward_parallel", (np.zeros((1, 1), F32), np.zeros(1, I64), np.zeros(2, F32), np.array([[[NAN_A], [NAN_B]]]), 1.0)),
        # scale 0: the slope is -0, and -0 * inf is a NaN of its own
        ("compute_ect_points_backward_parallel", (np.zeros((1, 1), F32), np.zeros(1, I64), np.zeros(2, F32), np.array([[[np.nan], [np.inf]]], F32), 0.0)),
    ],
    ids=["forward", "channels", "backward", "backward-invalid-product"],
)
def test_two_nans_meeting_in_one_sum_give_nan_like_the_twin(name, args):
    # Which NaN an addition of two NaNs keeps depends on the order of its operands; that the
    # result is NaN does not.
    assert_same_bits(getattr(kelvano, name)(*args), TWINS[name](*args))


# Numbers of directions that make two windows or more at 2 workers (windows of 16, 32 and 80
# directions), so that partial results are placed at offsets above 0 too.
MANY_DIRECTIONS = [17, 40, 129]
SMOOTHED_TWINS = [
    "compute_ect_points_forward_parallel",
    "compute_ect_points_backward_parallel",
    "compute_ect_channels_forward_parallel",
]


def many_direction_arguments(name, n_dirs):
    rng = np.random.default_rng(n_dirs)
    nh = rng.uniform(-1.5, 1.5, size=(30, n_dirs)).astype(F32)
    nh[rng.random(nh.shape) < 0.03] = np.nan
    nh[rng.random(nh.shape) < 0.03] = np.inf
    batch = rng.integers(0, 3, size=30)
    lin = np.linspace(-1, 1, 9, dtype=F32)
    return {
        "compute_ect_points_forward_parallel": (nh, batch, lin, 3, 20.0),
        "compute_ect_points_backward_parallel": (nh, batch, lin, rng.normal(size=(3, 9, n_dirs)).astype(F32), 20.0),
        "compute_ect_channels_forward_parallel": (nh, batch, rng.integers(0, 2, size=30), lin, 3, 2, 20.0),
    }[name]


@pytest.mark.parametrize("n_dirs", MANY_DIRECTIONS)
@pytest.mark.parametrize("name", SMOOTHED_TWINS)
def test_smoothed_twin_has_the_same_bits_over_many_windows(name, n_dirs):
    args = many_direction_arguments(name, n_dirs)
    assert_same_bits(getattr(kelvano, name)(*args), TWINS[name](*args))


@functools.lru_cache(maxsize=None)
def twin_outcomes(workers):
    """Runs the twin tests above in a process whose pool has `workers` workers; returns the
    outcome per (test, case) and the log."""
    tests = ["test_parallel_twin_has_the_same_bits", "test_smoothed_twin_has_the_same_bits_over_many_windows"]
    proc = subprocess.run(
        [sys.executable, "-m", "pytest", "-q", "-rA", "-p", "no:cacheprovider", *(f"{__file__}::{t}" for t in tests)],
        capture_output=True, text=True, timeout=300, cwd=TESTS.parent,
        env={**os.environ, "OMP_NUM_THREADS": str(workers)},
    )
    found = re.findall(r"^(PASSED|FAILED|ERROR) \S+::(\w+)\[([\w-]+)\]", proc.stdout, re.M)
    return {(test, case): outcome for outcome, test, case in found}, proc.stdout[-4000:] + proc.stderr[-2000:]


@pytest.mark.parametrize("name", TWINS)
@pytest.mark.parametrize("workers", [1, 2, 8])
def test_parallel_twin_has_the_same_bits_with_any_worker_count(workers, name):
    outcomes, log = twin_outcomes(workers)
    assert outcomes.get(("test_parallel_twin_has_the_same_bits", name)) == "PASSED", log


@pytest.mark.parametrize("n_dirs", MANY_DIRECTIONS)
@pytest.mark.parametrize("name", SMOOTHED_TWINS)
def test_smoothed_twin_places_windows_beyond_the_first_at_two_workers(name, n_dirs):
    outcomes, log = twin_outcomes(2)
    assert outcomes.get(("test_smoothed_twin_has_the_same_bits_over_many_windows", f"{name}-{n_dirs}")) == "PASSED", log


def process_threads():
    return len(os.listdir("/proc/self/task"))


needs_proc = pytest.mark.skipif(not os.path.isdir("/proc/self/task"), reason="counts threads through /proc")


@needs_proc
@pytest.mark.parametrize("workers", [1, 3])
def test_the_first_call_starts_a_pool_sized_by_omp_num_threads_even_for_one_item(workers):
    code = """
        import os, numpy as np, kelvano
        threads = lambda: len(os.listdir("/proc/self/task"))
        before = threads()
        out = kelvano.compute_fast_ect_parallel(np.array([[0.5], [-2.0]], np.float32), 2)
        assert out[:, 0].tolist() == [1.0, 2.0]
        print(threads() - before)
    """
    proc = run_python(code, env={"OMP_NUM_THREADS": str(workers)}, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert int(proc.stdout) == workers - 1


@needs_proc
def test_threadpoolctl_limits_the_pool():
    pytest.importorskip("threadpoolctl")
    code = """
        import os, numpy as np, kelvano
        from threadpoolctl import threadpool_limits
        threads = lambda: len(os.listdir("/proc/self/task"))
        x = np.random.default_rng(0).uniform(-1, 1, (4, 10, 3)).astype(np.float32)  # one item per cloud
        v = np.eye(3, dtype=np.float32)
        before = threads()
        with threadpool_limits(1, user_api="openmp"):
            limited = kelvano.compute_node_heights_batch_parallel(x, v)
            print(threads() - before)
        assert (kelvano.compute_node_heights_batch_parallel(x, v) == limited).all()
        print(threads() - before)
    """
    proc = run_python(code, env={"OMP_NUM_THREADS": "3"}, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.split() == ["0", "2"]


def example_arguments(rng):
    """One valid argument tuple per parallel function, with NaN, infinities and out-of-range heights."""
    nh = rng.uniform(-1.5, 1.5, size=(40, 6)).astype(F32)
    nh[3, 1], nh[7, 2], nh[9, 0] = np.nan, np.inf, -np.inf
    batch = rng.integers(0, 3, size=40)
    channels = rng.integers(0, 2, size=40)
    lin = np.linspace(-1, 1, 9, dtype=F32)
    x = rng.normal(size=(5, 12, 3)).astype(F32)
    v = rng.normal(size=(3, 7)).astype(F32)
    return {
        "compute_ect_points_forward_parallel": (nh, batch, lin, 3, 20.0),
        "compute_ect_points_backward_parallel": (nh, batch, lin, rng.normal(size=(3, 9, 6)).astype(F32), 20.0),
        "compute_ect_channels_forward_parallel": (nh, batch, channels, lin, 3, 2, 20.0),
        "compute_fast_ect_parallel": (nh, 7),
        "compute_fast_ect_batched_parallel": (nh, batch, 3, 7),
        "compute_node_heights_batch_parallel": (x, v),
        "compute_ect_batch_parallel": (x, v, 2.0, 10, 8.0),
    }


FORK_CHECK = """
    import os, sys, time
    import numpy as np
    sys.path.insert(0, {tests!r})
    import kelvano
    from conftest import report_child
    from test_parallel import example_arguments, process_threads

    inputs = example_arguments(np.random.default_rng(11))
    expected = {{}}
    if {pool_started_before_fork}:
        expected = {{name: getattr(kelvano, name)(*args) for name, args in inputs.items()}}

    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            before = process_threads()
            ok = True
            for name, args in inputs.items():
                got = getattr(kelvano, name)(*args)
                if name in expected:
                    ok = ok and got.tobytes() == expected[name].tobytes()
            print("child threads", before, process_threads(), flush=True)
            code = 0 if ok else 2
        finally:
            os._exit(code)

    report_child(pid)
"""


@needs_proc
@pytest.mark.parametrize("pool_started_before_fork", [True, False])
def test_a_forked_child_gets_the_same_results(pool_started_before_fork):
    # GCC's OpenMP runtime hangs in a child forked after the parent (or any library in it) ran a
    # parallel region, so every child computes on its calling thread and starts no worker.
    code = FORK_CHECK.format(tests=str(TESTS), pool_started_before_fork=pool_started_before_fork)
    proc = run_python(code, env={"OMP_NUM_THREADS": "2"}, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert "child exit 0" in proc.stdout, proc.stdout + proc.stderr
    before, after = map(int, re.search(r"child threads (\d+) (\d+)", proc.stdout).groups())
    assert after == before


MANY_CALLERS = """
    import os, sys, time
    from concurrent.futures import ThreadPoolExecutor
    import numpy as np
    sys.path.insert(0, {tests!r})
    import kelvano
    from test_parallel import example_arguments, process_threads

    inputs = example_arguments(np.random.default_rng(3))
    expected = {{name: getattr(kelvano, name)(*args).tobytes() for name, args in inputs.items()}}
    broken = (np.zeros((3, 2), np.float32), np.zeros(1, np.int64), np.zeros(4, np.float32), 1)
    before = process_threads()

    def call(i):
        name = list(inputs)[i % len(inputs)]
        if i % 5 == 0:  # a failing call on this thread, between good ones
            try:
                kelvano.compute_ect_points_forward_parallel(*broken)
            except BaseException as exc:
                assert type(exc).__name__ == "InternalFailure", exc
            else:
                raise AssertionError("a short batch did not fail")
        return getattr(kelvano, name)(*inputs[name]).tobytes() == expected[name]

    # Each calling thread gets workers of its own. GCC's runtime ends them with their thread;
    # LLVM's keeps them for the teams of later callers, at most one team's workers per caller
    # that ran at the same time: there the count must stay within that bound, crowd after crowd.
    callers, team = 24, int(os.environ["OMP_NUM_THREADS"])
    llvm = "libomp" in open("/proc/self/maps").read()
    bound = before + callers * (team - 1) if llvm else before

    def crowd(calls):
        with ThreadPoolExecutor(max_workers=callers) as pool:
            return list(pool.map(call, calls))

    def settle(limit):
        deadline = time.monotonic() + 30
        while process_threads() > limit and time.monotonic() < deadline:
            time.sleep(0.05)
        return process_threads()

    results, counts = [], []
    for first in range(0, 240, 80):
        results += crowd(range(first, first + 80))
        counts.append(settle(bound))
    print(all(results), len(results), bound, *counts)
"""


@needs_proc
def test_many_callers_with_failures_get_their_own_results_and_leave_no_thread_behind():
    proc = run_python(MANY_CALLERS.format(tests=str(TESTS)), env={"OMP_NUM_THREADS": "3"}, timeout=120)
    assert proc.returncode == 0, proc.stderr
    ok, calls, bound, *counts = proc.stdout.split()
    assert ok == "True" and calls == "240" and all(int(count) <= int(bound) for count in counts), proc.stdout
    # Nothing on stderr but one diagnostic per failed call.
    lines = proc.stderr.splitlines()
    assert len(lines) == 48 and all(line.startswith("kelvano: internal failure at src/") for line in lines)


# The pool is started by a parallel call; a daemon thread may still be making such calls while
# the interpreter shuts down (the atexit handler lets it run by releasing the lock in sleep).
EXIT_CHECK = """
    import atexit, os, sys, threading, time
    import numpy as np
    import kelvano

    nh = np.random.default_rng(0).uniform(-1, 1, (4000, 16)).astype(np.float32)
    batch = np.zeros(4000, np.int64)
    lin = np.linspace(-1, 1, 64, dtype=np.float32)
    kelvano.compute_ect_points_forward_parallel(nh, batch, lin, 1)
    shutting_down = threading.Event()

    def keep_calling():
        reported = False
        while True:
            if shutting_down.is_set() and not reported:
                os.write(1, b"call during shutdown\\n")
                reported = True
            kelvano.compute_ect_points_forward_parallel(nh, batch, lin, 1)

    if {daemon}:
        atexit.register(time.sleep, 0.5)
        atexit.register(shutting_down.set)
        threading.Thread(target=keep_calling, daemon=True).start()
        time.sleep(0.2)
    print("exiting", flush=True)
"""


@pytest.mark.parametrize("daemon", [False, True], ids=["idle pool", "daemon thread calling"])
def test_interpreter_exits_cleanly_with_the_pool_started(daemon):
    proc = run_python(EXIT_CHECK.format(daemon=daemon), env={"OMP_NUM_THREADS": "2"}, timeout=120)
    assert proc.returncode == 0 and proc.stderr == "", proc.stderr
    assert proc.stdout.splitlines()[0] == "exiting"
    assert ("call during shutdown" in proc.stdout) == daemon


def test_ordered_map_returns_in_order_and_rethrows_the_lowest_failing_item(native_program):
    exe = native_program("ordered_map")
    proc = subprocess.run([exe], capture_output=True, text=True, timeout=120, env={**os.environ, "OMP_NUM_THREADS": "2"})
    assert proc.returncode == 0, proc.stdout + proc.stderr


def zeros(*shape, dtype=F32):
    return np.zeros(shape, dtype)


@pytest.mark.parametrize(
    "name,args,message",
    [
        ("compute_ect_points_forward_parallel", (zeros(3, 2), zeros(2, dtype=I64), zeros(4), 1), "out of bounds"),
        ("compute_ect_points_forward_parallel", (zeros(3, 2), zeros(2, dtype=I64), zeros(0), 1), "out of bounds"),
        ("compute_ect_points_backward_parallel", (zeros(3, 2), zeros(2, dtype=I64), zeros(4), zeros(1, 4, 2)), "out of bounds"),
        ("compute_ect_points_backward_parallel", (zeros(3, 2), zeros(3, dtype=I64), zeros(4), zeros(1, 3, 2)), "out of bounds"),
        ("compute_ect_points_backward_parallel", (zeros(3, 2), zeros(3, dtype=I64), zeros(4), zeros(1, 4, 1)), "out of bounds"),
        ("compute_ect_channels_forward_parallel", (zeros(3, 2), zeros(3, dtype=I64), zeros(2, dtype=I64), zeros(4), 1, 1), "out of bounds"),
        ("compute_fast_ect_batched_parallel", (zeros(3, 2), zeros(2, dtype=I64), 1, 4), "out of bounds"),
        ("compute_fast_ect_parallel", (zeros(2, 3), 2**62), "capacity overflow"),
        ("compute_node_heights_batch_parallel", (zeros(2, 4, 3), zeros(2, 5)), "not compatible for matrix multiplication"),
        ("compute_ect_batch_parallel", (zeros(3, 4, 3), zeros(4, 5), 1.0, 8), "not compatible for matrix multiplication"),
    ],
    ids=["short-batch", "short-batch-no-thresholds", "short-batch-backward", "few-thresholds", "few-directions",
         "short-channels", "short-batch-counts", "counts-too-large", "heights-shapes", "pipeline-shapes"],
)
def test_a_failed_call_raises_internal_failure_and_leaves_the_pool_usable(name, args, message):
    function = getattr(kelvano, name)
    good = example_arguments(np.random.default_rng(2))[name]
    before = function(*good)
    with pytest.raises(internal_failure_type(), match=message):
        function(*args)
    assert_same_bits(function(*good), before)


@pytest.mark.parametrize(
    "name,args,shape",
    [
        ("compute_ect_points_forward_parallel", (zeros(3, 0), zeros(2, dtype=I64), zeros(4), 2), (2, 4, 0)),
        ("compute_ect_points_backward_parallel", (zeros(3, 0), zeros(2, dtype=I64), zeros(4), zeros(2, 4, 0)), (3, 0)),
        ("compute_ect_channels_forward_parallel", (zeros(3, 0), zeros(2, dtype=I64), zeros(1, dtype=I64), zeros(4), 2, 3), (2, 0, 4, 3)),
        ("compute_fast_ect_batched_parallel", (zeros(3, 0), zeros(2, dtype=I64), 2, 4), (2, 4, 0)),
    ],
)
def test_without_directions_no_item_runs_so_a_short_index_array_does_not_fail(name, args, shape):
    out = getattr(kelvano, name)(*args)
    assert out.shape == shape and (out == 0).all()


@settings(max_examples=40, deadline=None)
@given(a=node_inputs())
def test_each_channel_is_the_point_transform_of_its_nodes(a):
    # Checked against the point kernel, which needs nothing of the sequential channel kernel.
    out = kelvano.compute_ect_channels_forward_parallel(a.nh, a.batch, a.channels, a.lin, a.objects, a.max_channels, a.scale)
    assert out.shape == (a.objects, a.nh.shape[1], len(a.lin), a.max_channels)
    n = len(a.nh)
    for c in range(a.max_channels):
        mine = a.channels[:n] == c
        points = kelvano.compute_ect_points_forward(a.nh[mine], a.batch[:n][mine], a.lin, a.objects, a.scale)
        assert_same_bits(np.ascontiguousarray(out[..., c]), np.ascontiguousarray(points.transpose(0, 2, 1)))


# ---- the batch pipeline ----


@pytest.mark.parametrize(
    "x,v,heights_shape,transform_shape",
    [
        (zeros(0, 4, 3), zeros(3, 5), (0, 4, 5), (0, 6, 5)),
        (zeros(0, 4, 3), zeros(2, 5), (0, 4, 5), (0, 6, 5)),  # incompatible, but no item runs
        (zeros(2, 0, 3), zeros(3, 5), (2, 0, 5), (2, 6, 5)),
        (zeros(2, 4, 3), zeros(3, 0), (2, 4, 0), (2, 6, 0)),
    ],
    ids=["no-clouds", "no-clouds-incompatible", "no-points", "no-directions"],
)
def test_pipeline_empty_axes(x, v, heights_shape, transform_shape):
    heights = kelvano.compute_node_heights_batch_parallel(x, v)
    assert heights.shape == heights_shape
    transforms = kelvano.compute_ect_batch_parallel(x, v, 1.0, 6)
    assert transforms.shape == transform_shape and (transforms == 0).all()


@pytest.mark.parametrize("radius,resolution,lin", [(0.75, 2, [-0.75, 0.75]), (0.0, 5, [0.0] * 5)])
def test_pipeline_grid_ends_and_zero_radius(rng, radius, resolution, lin):
    x = rng.normal(size=(3, 8, 2)).astype(F32)
    v = rng.normal(size=(2, 4)).astype(F32)
    out = kelvano.compute_ect_batch_parallel(x, v, radius, resolution, 7.0)
    for b in range(3):
        heights = kelvano.compute_node_heights(x[b], v)
        expected = kelvano.compute_ect_points_forward(heights, np.zeros(8, I64), np.array(lin, F32), 1, 7.0)
        assert_same_bits(out[b], expected[0])


# 12 bytes a point: just under and just over the size from which the workers share the copy of
# an argument, and a copy of several pieces with a ragged end.
@pytest.mark.parametrize("points", [349_525, 349_526, 3_333_334])
def test_large_arguments_copied_by_the_workers_arrive_whole(rng, points):
    """With the identity as directions the heights are the points themselves, so any byte the
    shared copy misses or misplaces shows. The points start 4 bytes into their buffer."""
    buffer = rng.standard_normal(3 * points + 1, dtype=F32)
    x = buffer[1:].reshape(1, points, 3)
    heights = kelvano.compute_node_heights_batch_parallel(x, np.eye(3, dtype=F32))
    np.testing.assert_array_equal(heights, x)


def test_one_cloud_has_the_heights_of_compute_node_heights(rng):
    x = rng.normal(size=(1, 9, 4)).astype(F32)
    v = rng.normal(size=(4, 3)).astype(F32)
    assert_same_bits(kelvano.compute_node_heights_batch_parallel(x, v), kelvano.compute_node_heights(x[0], v)[None])
