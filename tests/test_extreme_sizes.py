"""Counts and shapes far beyond what the machine holds: a result whose size overflows ends in
InternalFailure, one that cannot be allocated in MemoryError, both at once and without touching
the memory; empty results with huge extents come back at once; and the process goes on working.

The calls run in one child process (a crash or a hang there must not take the test run with it),
which may map at most a few GiB more than it has: Linux overcommits, so without that limit an
allocation of tens of GiB would succeed and only fail, by killing the process, once touched."""
import json
import os
import pathlib
import subprocess
import sys

import numpy as np
import pytest

F32, I64 = np.float32, np.int64
HERE = pathlib.Path(__file__).resolve().parent
HEADROOM = 3 << 30  # bytes the child may map beyond what it has at the start

NH = np.array([[0.0, 1.0], [0.5, -0.5], [1.0, 0.25]], F32)
BATCH = np.array([0, 1, 1], I64)
LIN = np.linspace(-1, 1, 4, dtype=F32)
EDGES = np.array([[0, 1], [1, 2]], I64)
FACES = np.array([[0], [1], [2]], I64)
X = np.linspace(-1, 1, 18, dtype=F32).reshape(2, 3, 3)
V = np.eye(3, 2, dtype=F32)
NO_EDGES, NO_FACES = np.zeros((2, 0), I64), np.zeros((3, 0), I64)


def empty(*shape, dtype=F32):
    """A zero-size array that claims huge extents: it owns no memory at all."""
    return np.empty(shape, dtype)


def broadcast(value, *shape):
    """A zero-stride view with terabytes of elements that all share one."""
    return np.broadcast_to(value, shape)


def kelvano():
    import kelvano as module

    return module


def call(name, *args):
    return lambda: getattr(kelvano(), name)(*args)


OVERFLOW = "InternalFailure: capacity overflow"
# label: (call, expected outcome: an exception's "Class: message start", or the result's shape)
CASES = {
    # The element count, or its size in bytes, does not fit in a signed machine word.
    "generate_lin 2**61": (call("generate_lin", 1.0, 2**61), OVERFLOW),
    "spherical grid 2**33 x 2**33": (call("generate_spherical_grid_directions", 2**33, 2**33), OVERFLOW),
    "uniform directions 2**62": (call("generate_uniform_directions", 2**62, 3, 0), OVERFLOW),
    "2d directions 2**62": (call("generate_2d_directions", 2**62), OVERFLOW),
    "multiview 2**62 x 2**62": (call("generate_multiview_directions", 2**62, 2**62), OVERFLOW),
    "fast ect resolution 2**62": (call("compute_fast_ect", NH, 2**62), OVERFLOW),
    "fast ect parallel resolution 2**62": (call("compute_fast_ect_parallel", NH, 2**62), OVERFLOW),
    "fast ect batched 2**62 objects": (call("compute_fast_ect_batched", NH, BATCH, 2**62, 2), OVERFLOW),
    "fast ect batched parallel 2**62 objects": (
        call("compute_fast_ect_batched_parallel", NH, BATCH, 2**62, 2),
        OVERFLOW,
    ),
    "points forward 2**62 objects": (call("compute_ect_points_forward", NH, BATCH, LIN, 2**62), OVERFLOW),
    "points forward parallel 2**62 objects": (
        call("compute_ect_points_forward_parallel", NH, BATCH, LIN, 2**62),
        OVERFLOW,
    ),
    "derivative forward 2**62 objects": (
        call("compute_ect_points_derivative_forward", NH, BATCH, LIN, 2**62),
        OVERFLOW,
    ),
    "edges forward 2**62 objects": (call("compute_ect_edges_forward", NH, BATCH, EDGES, LIN, 2**62), OVERFLOW),
    "faces forward 2**62 objects": (
        call("compute_ect_faces_forward", NH, BATCH, EDGES, FACES, LIN, 2**62),
        OVERFLOW,
    ),
    "channels 2**31 x 2**31": (
        call("compute_ect_channels_forward", NH, BATCH, BATCH, LIN, 2**31, 2**31),
        OVERFLOW,
    ),
    "channels parallel 2**31 x 2**31": (
        call("compute_ect_channels_forward_parallel", NH, BATCH, BATCH, LIN, 2**31, 2**31),
        OVERFLOW,
    ),
    "batch pipeline resolution 2**62": (call("compute_ect_batch_parallel", X, V, 1.0, 2**62), OVERFLOW),
    # Terabytes: no allocation can succeed.
    "generate_lin 2**40": (call("generate_lin", 1.0, 2**40), "MemoryError"),
    "uniform directions 2**40": (call("generate_uniform_directions", 2**40, 3, 0), "MemoryError"),
    "spherical grid 2**20 x 2**20": (call("generate_spherical_grid_directions", 2**20, 2**20), "MemoryError"),
    "points forward 2**40 objects": (call("compute_ect_points_forward", NH, BATCH, LIN, 2**40), "MemoryError"),
    "points forward parallel 2**40 objects": (
        call("compute_ect_points_forward_parallel", NH, BATCH, LIN, 2**40),
        "MemoryError",
    ),
    "edges forward 2**40 objects": (
        call("compute_ect_edges_forward", NH, BATCH, EDGES, LIN, 2**40),
        "MemoryError",
    ),
    "channels parallel 2**20 x 2**20": (
        call("compute_ect_channels_forward_parallel", NH, BATCH, BATCH, LIN, 2**20, 2**20),
        "MemoryError",
    ),
    "fast ect batched parallel 2**40 objects": (
        call("compute_fast_ect_batched_parallel", NH, BATCH, 2**40, 3),
        "MemoryError",
    ),
    "batch pipeline resolution 2**40": (call("compute_ect_batch_parallel", X, V, 1.0, 2**40), "MemoryError"),
    # A few GiB: more than the child may map, though Linux would hand it out lazily.
    "generate_lin 2**31": (call("generate_lin", 1.0, 2**31), "MemoryError"),
    "points forward parallel 2**30 objects": (
        call("compute_ect_points_forward_parallel", NH, BATCH, LIN, 2**30),
        "MemoryError",
    ),
    "batch pipeline resolution 2**31": (call("compute_ect_batch_parallel", X, V, 1.0, 2**31), "MemoryError"),
    # Owned copies of broadcast views: the index check reads one entry, the copy cannot be made.
    "broadcast batch of 2**40 entries": (
        call("compute_ect_points_forward", NH, broadcast(I64(1), 2**40), LIN, 2),
        "MemoryError",
    ),
    "broadcast batch of 2**40 bad entries": (
        call("compute_ect_points_forward", NH, broadcast(I64(5), 2**40), LIN, 2),
        "ValueError: batch[0]=5 is out of range [0, 2)",
    ),
    "broadcast channels of 2**40 entries": (
        call("compute_ect_channels_forward", NH, BATCH, broadcast(I64(0), 2**40), LIN, 2, 1),
        "MemoryError",
    ),
    "broadcast heights of 2**40 rows": (
        call("compute_fast_ect", broadcast(F32(0), 2**40, 2), 3),
        "MemoryError",
    ),
    "broadcast points of 2**40 clouds": (
        call("compute_ect_batch_parallel", broadcast(F32(0), 2**40, 3, 3), V, 1.0, 4),
        "MemoryError",
    ),
    # Empty results with huge extents: nothing to allocate and no loop over the huge axis.
    "fast ect batched, no direction, 2**60 objects": (
        call("compute_fast_ect_batched", empty(0, 0), empty(0, dtype=I64), 2**60, 1),
        [2**60, 1, 0],
    ),
    "fast ect batched parallel, no direction, 2**60 objects": (
        call("compute_fast_ect_batched_parallel", empty(0, 0), empty(0, dtype=I64), 2**60, 1),
        [2**60, 1, 0],
    ),
    "fast ect of 2**40 empty rows": (call("compute_fast_ect", empty(2**40, 0), 3), [3, 0]),
    "fast ect parallel of 2**40 empty rows": (call("compute_fast_ect_parallel", empty(2**40, 0), 3), [3, 0]),
    "fast ect, no direction, resolution 2**40": (call("compute_fast_ect", empty(3, 0), 2**40), [2**40, 0]),
    "heights of 2**40 points without coordinates": (
        call("compute_node_heights", empty(2**40, 0), empty(0, 0)),
        [2**40, 0],
    ),
    "points forward, no threshold, 2**58 objects": (
        call("compute_ect_points_forward", NH, BATCH, empty(0), 2**58),
        [2**58, 0, 2],
    ),
    "points forward parallel, no threshold, 2**58 objects": (
        call("compute_ect_points_forward_parallel", NH, BATCH, empty(0), 2**58),
        [2**58, 0, 2],
    ),
    "edges forward, no threshold, 2**58 objects": (
        call("compute_ect_edges_forward", NH, BATCH, EDGES, empty(0), 2**58),
        [2**58, 0, 2],
    ),
    "faces forward, no threshold, 2**58 objects": (
        call("compute_ect_faces_forward", NH, BATCH, EDGES, FACES, empty(0), 2**58),
        [2**58, 0, 2],
    ),
    "edges backward, no threshold, 2**40 objects": (
        call("compute_ect_edges_backward", NH, BATCH, EDGES, empty(0), empty(2**40, 0, 2)),
        [3, 2],
    ),
    "channels forward, no direction, 2**29 x 2**29": (
        call("compute_ect_channels_forward", empty(3, 0), BATCH, BATCH, LIN, 2**29, 2**29),
        [2**29, 0, 4, 2**29],
    ),
    "2**40 empty clouds": (
        call("compute_node_heights_batch_parallel", empty(2**40, 0, 3), V),
        [2**40, 0, V.shape[1]],
    ),
}


def run_cases(labels):
    """In the child: runs each case, printing its label first (so a crash names it) and then its
    outcome; ends with a valid call, whose result shows the process still works."""
    from conftest import address_space_headroom

    sys.stderr = open(os.devnull, "w")  # the diagnostics of the internal failures
    with address_space_headroom(HEADROOM):
        for label in labels:
            print(json.dumps({"start": label}), flush=True)
            try:
                outcome = list(CASES[label][0]().shape)
            except BaseException as exc:  # noqa: BLE001 - InternalFailure is a BaseException
                outcome = f"{type(exc).__name__}: {exc}".rstrip(": ")
            print(json.dumps({"label": label, "outcome": outcome}), flush=True)
        after = kelvano().compute_ect_points_forward_parallel(NH, BATCH, LIN, 2)
        twin = kelvano().compute_ect_points_forward(NH, BATCH, LIN, 2)
        print(json.dumps({"still working": bool((after == twin).all()) and after.shape == (2, 4, 2)}))


@pytest.fixture(scope="module")
def outcomes():
    labels = list(CASES)
    code = f"import sys; sys.path.insert(0, {str(HERE)!r}); import test_extreme_sizes as t; t.run_cases({labels!r})"
    env = dict(os.environ, OMP_NUM_THREADS="2")
    proc = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, env=env, timeout=300)
    lines = [json.loads(line) for line in proc.stdout.splitlines()]
    started = [line["start"] for line in lines if "start" in line]
    assert proc.returncode == 0, f"the child died in {started[-1:]}: {proc.stderr[-3000:]}"
    assert lines[-1] == {"still working": True}
    return {line["label"]: line["outcome"] for line in lines if "label" in line}


@pytest.mark.parametrize("label", list(CASES))
def test_extreme_sizes_fail_or_succeed_at_once(outcomes, label):
    if label not in outcomes:
        pytest.skip("operator new cannot fail gracefully under AddressSanitizer")
    expected = CASES[label][1]
    outcome = outcomes[label]
    if isinstance(expected, list):
        assert outcome == expected
    else:
        assert isinstance(outcome, str) and outcome.startswith(expected), outcome
