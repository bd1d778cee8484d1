"""Nothing leaks: every function, called many times on success and on each error path, leaves the
reference counts of its arguments (and of the dtypes, the result holder type and InternalFailure)
where they were, and neither the process's memory nor its native heap grows. A result's buffer
is freed once, when the last array that uses it (the result or any view of it) goes away.

The measurements are process-wide, so they run in a fresh interpreter: this file is also the
script (`python test_leaks.py calls|views`), which prints its figures as JSON."""
import ctypes
import gc
import inspect
import json
import os
import subprocess
import sys

import numpy as np

from conftest import BadIndex

F32, I64 = np.float32, np.int64
ARRAY_PARAMS = {"nh", "batch", "lin", "edge_index", "face", "channels", "grad_output", "x", "v"}
UNSIGNED_PARAMS = {"dim_size", "max_channels", "resolution", "num_thetas", "num_phis", "d", "seed"}
HUGE = 2**40  # elements: terabytes, which no allocation of this machine can give
ROUNDS = 1000  # of every call path, after a warm-up


# ---- the calls: valid arguments per function, and the error paths derived from them ----

NH = np.array([[0.0, 1.0], [0.5, -0.5], [1.0, 0.25]], F32)
BATCH = np.array([0, 1, 1], I64)
LIN = np.linspace(-1, 1, 4, dtype=F32)
EDGES = np.array([[0, 1], [1, 2]], I64)
FACES = np.array([[0], [1], [2]], I64)
CHANNELS = np.array([0, 1, 0], I64)
GRAD = np.linspace(-1, 1, 16, dtype=F32).reshape(2, 4, 2)
GRAD4 = np.linspace(-1, 1, 32, dtype=F32).reshape(2, 2, 4, 2)
X2 = np.linspace(-1, 1, 9, dtype=F32).reshape(3, 3)
X3 = np.linspace(-1, 1, 18, dtype=F32).reshape(2, 3, 3)
V = np.array([[1, 0], [0, 1], [0.5, 0.5]], F32)

VALID = {
    "generate_uniform_directions": (5, 3, 7),
    "generate_2d_directions": (5,),
    "generate_multiview_directions": (5, 3),
    "generate_spherical_grid_directions": (2, 3),
    "normalize_directions": (V,),
    "compute_ect_points_forward": (NH, BATCH, LIN, 2),
    "compute_ect_points_backward": (NH, BATCH, LIN, GRAD),
    "compute_ect_points_derivative_forward": (NH, BATCH, LIN, 2),
    "compute_ect_points_derivative_backward": (NH, BATCH, LIN, GRAD),
    "compute_ect_edges_forward": (NH, BATCH, EDGES, LIN, 2),
    "compute_ect_edges_backward": (NH, BATCH, EDGES, LIN, GRAD),
    "compute_ect_faces_forward": (NH, BATCH, EDGES, FACES, LIN, 2),
    "compute_ect_faces_backward": (NH, BATCH, EDGES, FACES, LIN, GRAD),
    "compute_ect_channels_forward": (NH, BATCH, CHANNELS, LIN, 2, 2),
    "compute_ect_channels_backward": (NH, BATCH, CHANNELS, LIN, GRAD4),
    "compute_fast_ect": (NH, 5),
    "compute_fast_ect_batched": (NH, BATCH, 2, 5),
    "compute_ect_points_forward_parallel": (NH, BATCH, LIN, 2),
    "compute_ect_points_backward_parallel": (NH, BATCH, LIN, GRAD),
    "compute_fast_ect_parallel": (NH, 5),
    "compute_fast_ect_batched_parallel": (NH, BATCH, 2, 5),
    "compute_ect_channels_forward_parallel": (NH, BATCH, CHANNELS, LIN, 2, 2),
    "compute_node_heights_batch_parallel": (X3, V),
    "compute_ect_batch_parallel": (X3, V, 1.0, 4),
    "generate_lin": (1.0, 5),
    "compute_node_heights": (X2, V),
}

# A kernel failure (InternalFailure) for each function that has one.
INTERNAL = {
    "generate_uniform_directions": {"num_thetas": 2**62},
    "generate_2d_directions": {"num_thetas": 2**62},
    "generate_multiview_directions": {"num_thetas": 2**62},
    "generate_spherical_grid_directions": {"num_thetas": 2**33, "num_phis": 2**33},
    "compute_ect_edges_forward": {"edge_index": np.array([[0, 7], [1, 2]], I64)},
    "compute_ect_edges_backward": {"edge_index": np.array([[0, 7], [1, 2]], I64)},
    "compute_ect_faces_forward": {"face": np.array([[0], [1], [9]], I64)},
    "compute_ect_faces_backward": {"face": np.array([[0], [1], [9]], I64)},
    "compute_fast_ect": {"resolution": 2**62},
    "compute_fast_ect_parallel": {"resolution": 2**62},
    "compute_node_heights_batch_parallel": {"v": np.zeros((2, 2), F32)},
    "compute_ect_batch_parallel": {"v": np.zeros((2, 2), F32)},
    "generate_lin": {"resolution": 2**62},
    "compute_node_heights": {"v": np.zeros((2, 2), F32)},
}
# Every other function with a batch fails on one shorter than nh.
SHORT_BATCH = {"batch": np.zeros(1, I64)}


def huge_broadcast(ndim):
    """A zero-stride array whose owned copy would take terabytes."""
    return np.broadcast_to(F32(0), (HUGE,) + (2,) * (ndim - 1))


def error_cases(name, params, valid):
    """(label, arguments) for every error path of `name`, each expected to raise."""
    def replaced(**overrides):
        given = dict(zip(params, valid), **overrides)  # an override may add the optional scale
        return tuple(given[p] for p in params if p in given)

    arrays = [p for p in params if p in ARRAY_PARAMS]
    scalars = [p for p in params if p not in ARRAY_PARAMS]
    unsigned = [p for p in params if p in UNSIGNED_PARAMS]
    cases = [
        ("too many positional", valid + (0,) * (len(params) + 1 - len(valid))),
        ("missing argument", valid[:-1]),
        ("not an array or number", replaced(**{params[0]: [1.0]})),
        ("late conversion", replaced(**{params[-1]: None})),
    ]
    if arrays:
        wrong_dtype = np.asarray(dict(zip(params, valid))[arrays[0]]).astype(np.float64)
        cases.append(("wrong dtype", replaced(**{arrays[0]: wrong_dtype})))
        ndim = dict(zip(params, valid))[arrays[0]].ndim
        cases.append(("copy too large", replaced(**{arrays[0]: huge_broadcast(ndim)})))
    if scalars:
        cases.append(("raising conversion", replaced(**{scalars[0]: BadIndex()})))
    if unsigned:
        cases.append(("negative count", replaced(**{unsigned[0]: -1})))
        if not arrays:
            cases.append(("result too large", replaced(**{unsigned[0]: HUGE})))
    if "dim_size" in params:
        cases.append(("dim_size 0", replaced(dim_size=0)))
    if "resolution" in params:
        cases.append(("resolution 0", replaced(resolution=0)))
    if "batch" in params:
        cases.append(("batch out of range", replaced(batch=np.array([0, 9, 1], I64))))
    if "channels" in params:
        cases.append(("channels out of range", replaced(channels=np.array([0, 0, 9], I64))))
    if "grad_output" in params:
        empty = np.zeros((0,) + dict(zip(params, valid))["grad_output"].shape[1:], F32)
        cases.append(("no objects", replaced(grad_output=empty)))
    if name in INTERNAL:
        cases.append(("kernel failure", replaced(**INTERNAL[name])))
    elif "batch" in params:
        cases.append(("kernel failure", replaced(**SHORT_BATCH)))
    return cases


def all_cases(kelvano):
    """(function, label, arguments, should_succeed) for every function and path."""
    cases = []
    for name, valid in VALID.items():
        function = getattr(kelvano, name)
        params = list(inspect.signature(function).parameters)
        cases.append((function, "success", valid, True))
        cases.extend((function, label, args, False) for label, args in error_cases(name, params, valid))
    return cases


# ---- measurements ----


class MallInfo2(ctypes.Structure):
    _fields_ = [(field, ctypes.c_size_t) for field in (
        "arena", "ordblks", "smblks", "hblks", "hblkhd", "usmblks", "fsmblks", "uordblks", "fordblks", "keepcost")]


def native_heap_counter():
    """Bytes of native heap in use: the sanitizer's count when it replaces malloc, otherwise
    glibc's (mallinfo2: allocated small blocks plus mmapped blocks)."""
    process = ctypes.CDLL(None)
    if hasattr(process, "__sanitizer_get_current_allocated_bytes"):
        counter = process.__sanitizer_get_current_allocated_bytes
        counter.restype = ctypes.c_size_t
        return "sanitizer", counter
    if not hasattr(process, "mallinfo2"):  # glibc before 2.33, or another C library
        return "none (RSS only)", lambda: 0
    mallinfo2 = process.mallinfo2
    mallinfo2.restype = MallInfo2
    return "mallinfo2", lambda: (lambda info: info.uordblks + info.hblkhd)(mallinfo2())


def measure(heap):
    from conftest import process_status

    gc.collect()
    return {"rss": process_status("VmRSS"), "heap": heap(), "blocks": sys.getallocatedblocks()}


def refcounts(objects):
    return [sys.getrefcount(a) for a in objects]


class NullStream:
    """Takes the internal-failure diagnostics, thousands of them, and keeps nothing."""

    def write(self, text):
        return len(text)

    def flush(self):
        pass


def run_calls(rounds, warmup):
    import kelvano
    from conftest import address_space_headroom

    cases = all_cases(kelvano)
    failure = None
    outcomes = {}

    def run_round():
        nonlocal failure
        for function, label, args, should_succeed in cases:
            try:
                result = function(*args)
            except BaseException as exc:  # noqa: BLE001 - InternalFailure is a BaseException
                outcome = type(exc).__name__
                if outcome == "InternalFailure":
                    failure = type(exc)
                elif not isinstance(exc, (TypeError, OverflowError, ValueError, MemoryError)):
                    raise
            else:
                outcome = "success" if result.dtype == F32 else "wrong result"
            outcomes.setdefault(label, set()).add(outcome)

    watched = [a for _, _, args, _ in cases for a in args if not isinstance(a, (int, float, type(None)))]
    watched = list({id(a): a for a in watched}.values())
    kind, heap = native_heap_counter()
    sys.stderr = NullStream()
    # An allocation meant to fail must not succeed lazily (some machines overcommit without limit).
    with address_space_headroom(1 << 30):
        for _ in range(warmup):
            run_round()
        holder_type = type(cases[0][0](*cases[0][2]).base)
        shared = [np.dtype(F32), np.dtype(I64), holder_type, failure, *(c[0] for c in cases)]
        objects = watched + shared
        counts = refcounts(objects)
        before = measure(heap)
        for _ in range(rounds):
            run_round()
        after = measure(heap)
        changed = [repr(objects[i]) for i, count in enumerate(refcounts(objects)) if count != counts[i]]
    sys.stderr = sys.__stderr__
    return {
        "calls": rounds * len(cases),
        "paths": len(cases),
        "heap_counter": kind,
        "growth": {key: after[key] - before[key] for key in before},
        "refcounts_changed": changed,
        "outcomes": {label: sorted(kinds) for label, kinds in outcomes.items()},
    }


def run_views(repeats):
    """A 64 MiB result, a view of it, and the order in which they go away."""
    import weakref

    import kelvano

    kind, heap = native_heap_counter()
    size = 64 << 20
    steps = []
    base = measure(heap)
    for _ in range(repeats):
        result = kelvano.generate_lin(1.0, size // 4)  # writes every element
        holder_type = type(result.base)
        type_count = sys.getrefcount(holder_type)
        alive = weakref.ref(result)
        view = result[1::2]
        expected_first = float(result[1])
        with_result = measure(heap)
        del result
        with_view = measure(heap)
        view_ok = float(view[0]) == expected_first and alive() is not None
        view[:] = 2.0  # still writeable memory
        del view
        gone = measure(heap)
        steps.append({
            "result_bytes": with_result["heap"] - base["heap"],
            "released_with_result": with_result["heap"] - with_view["heap"],
            "released_with_view": with_view["heap"] - gone["heap"],
            "rss_released_with_view": with_view["rss"] - gone["rss"],
            "view_ok": view_ok,
            "array_gone": alive() is None,
            "holder_type_refs": sys.getrefcount(holder_type) - type_count,
        })
    final = measure(heap)
    return {"size": size, "heap_counter": kind, "steps": steps, "growth": {k: final[k] - base[k] for k in base}}


# ---- the tests ----


def run_script(mode):
    env = dict(os.environ, OMP_NUM_THREADS="2")
    proc = subprocess.run(
        [sys.executable, __file__, mode], capture_output=True, text=True, env=env, timeout=600
    )
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return json.loads(proc.stdout.splitlines()[-1])


EXPECTED_OUTCOMES = {
    "success": ["success"],
    "too many positional": ["TypeError"],
    "missing argument": ["TypeError"],
    "not an array or number": ["TypeError"],
    "late conversion": ["TypeError"],
    "wrong dtype": ["TypeError"],
    "raising conversion": ["TypeError"],
    "negative count": ["OverflowError"],
    "copy too large": ["MemoryError"],
    "result too large": ["MemoryError"],
    "dim_size 0": ["ValueError"],
    "resolution 0": ["ValueError"],
    "batch out of range": ["ValueError"],
    "channels out of range": ["ValueError"],
    "no objects": ["ValueError"],
    "kernel failure": ["InternalFailure"],
}


def counters(report):
    """Which figures mean something: the heap counter where there is one, and RSS except under
    the sanitizer, which keeps freed blocks in quarantine."""
    return report["heap_counter"] != "none (RSS only)", report["heap_counter"] != "sanitizer"


def test_no_call_leaks_references_or_memory():
    report = run_script("calls")
    assert report["outcomes"] == EXPECTED_OUTCOMES
    assert report["refcounts_changed"] == []
    assert report["calls"] == ROUNDS * report["paths"]
    growth = report["growth"]
    heap_counted, rss_counted = counters(report)
    # Every path runs ROUNDS times, so one Python object, or 8 bytes of native memory, kept by a
    # single path on each call would pass these bounds. The interpreter's own caches move the block
    # count by a few dozen, and by up to about 120 on a heavily loaded host.
    assert growth["blocks"] < ROUNDS // 2, report
    if heap_counted:
        assert growth["heap"] < 8 << 10, report
    if rss_counted:
        assert growth["rss"] < 2 << 20, report


def test_result_memory_is_freed_once_with_its_last_view():
    report = run_script("views")
    size = report["size"]
    heap_counted, rss_counted = counters(report)
    for step in report["steps"]:
        assert step["view_ok"]
        assert step["array_gone"] and step["holder_type_refs"] == -1, step
        # Dropping the result while a view lives frees nothing; dropping the view frees it all.
        if heap_counted:
            assert step["result_bytes"] >= size
            assert abs(step["released_with_result"]) < 1 << 20, step
            assert step["released_with_view"] > size - (1 << 20), step
        if rss_counted:
            assert step["rss_released_with_view"] >= size // 2, step
    if heap_counted:
        assert report["growth"]["heap"] < 1 << 20, report


if __name__ == "__main__":
    mode = sys.argv[1]
    report = run_calls(rounds=ROUNDS, warmup=20) if mode == "calls" else run_views(repeats=8)
    print(json.dumps(report))
