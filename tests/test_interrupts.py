"""Ctrl-C stops a long kelvano_shapes call (which runs without the interpreter lock) within a
fraction of a second, on one thread or on the pool, and the next call computes as before."""
import sys

import pytest

from conftest import run_python

INTERRUPTED_CALL = """
    import os, signal, threading, time
    import numpy as np
    import kelvano, kelvano_shapes as ks

    rng = np.random.default_rng(3)
    n, d, t = {n}, {d}, {t}
    nh = rng.uniform(-1, 1, (n, d)).astype(np.float32)
    lin = np.linspace(-1, 1, t, dtype=np.float32)
    batch = np.zeros(n, np.int64)
    edges = rng.integers(0, n, (2, {edges_per_node} * n))
    faces = rng.integers(0, n, (3, 2 * n))
    calls = {{
        "exact_ect": lambda nh, lin, edges, faces, batch: ks.exact_ect(nh, lin, edge_index=edges),
        "exact_ect_parallel": lambda nh, lin, edges, faces, batch: ks.exact_ect_parallel(nh, lin, edge_index=edges),
        "ect_faces_forward_parallel": lambda nh, lin, edges, faces, batch: ks.ect_faces_forward_parallel(
            nh, batch, edges, faces, lin, 1, 50.0),
    }}
    call = calls[{name!r}]

    def interrupt():
        time.sleep(0.5)
        global sent
        sent = time.monotonic()
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt).start()
    try:
        call(nh, lin, edges, faces, batch)
        print("finished before the signal")
    except KeyboardInterrupt:
        print("latency", time.monotonic() - sent)

    # The pool is free again and computes as before: a small call against its sequential twin.
    small = dict(nh=nh[:300, :8], lin=lin[::max(1, t // 16)], edges=edges[:, :500] % 300, faces=faces[:, :300] % 300,
                 batch=batch[:300])
    got = call(**small)
    expected = (ks.exact_ect(small["nh"], small["lin"], edge_index=small["edges"]) if "exact" in {name!r} else
                kelvano.compute_ect_faces_forward(small["nh"], small["batch"], small["edges"], small["faces"],
                                                  small["lin"], 1, 50.0))
    print("next call", "same" if got.tobytes() == expected.tobytes() else "differs")
"""

# Each call takes several seconds on two cores when it is not interrupted.
CASES = {
    "exact_ect": dict(n=20000, d=1024, t=64, edges_per_node=40),
    "exact_ect_parallel": dict(n=20000, d=1024, t=64, edges_per_node=40),
    "ect_faces_forward_parallel": dict(n=20000, d=64, t=1024, edges_per_node=3),
}


@pytest.mark.skipif(sys.platform == "win32", reason="signals are POSIX here")
@pytest.mark.parametrize("name", CASES)
def test_ctrl_c_stops_a_long_call_and_the_next_call_computes(name):
    proc = run_python(INTERRUPTED_CALL.format(name=name, **CASES[name]), env={"OMP_NUM_THREADS": "2"}, timeout=300)
    assert proc.returncode == 0, proc.stderr
    lines = dict(line.split(" ", 1) for line in proc.stdout.splitlines())
    assert "latency" in lines, proc.stdout
    # The calls check for a signal every 20 ms between pieces of about a millisecond; the bound
    # leaves room for a loaded machine.
    assert float(lines["latency"]) < 0.5, proc.stdout
    assert lines["next"] == "call same", proc.stdout
