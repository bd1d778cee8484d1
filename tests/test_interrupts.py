"""Ctrl-C stops a long kelvano_shapes call (which runs without the interpreter lock) within a
fraction of a second, on one thread or on the pool, and the next call computes as before."""
import sys

import pytest

from conftest import run_python

# The script sends SIGINT 0.5 s after it starts and repeats the call until the KeyboardInterrupt
# arrives, so that a machine fast enough to finish one call first still meets the signal inside
# a call (each takes a second or more on two cores). Then the pool, free again, computes a small
# call as its sequential twin does.
INTERRUPTED_CALL = """
    import os, signal, threading, time
    import numpy as np
    import kelvano, kelvano_shapes as ks

    rng = np.random.default_rng(3)
{setup}
    def interrupt():
        time.sleep(0.5)
        global sent
        sent = time.monotonic()
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt).start()
    try:
        while True:
            long_call()
    except KeyboardInterrupt:
        print("latency", time.monotonic() - sent)
    print("next call", "same" if small_call().tobytes() == small_twin().tobytes() else "differs")
"""

MESH = """
    n, d, t = {n}, {d}, {t}
    nh = rng.uniform(-1, 1, (n, d)).astype(np.float32)
    lin = np.linspace(-1, 1, t, dtype=np.float32)
    batch = np.zeros(n, np.int64)
    edges = rng.integers(0, n, (2, {edges_per_node} * n))
    faces = rng.integers(0, n, (3, 2 * n))
    m = 300
    small = (nh[:m, :8], batch[:m], edges[:, :500] % m, faces[:, :m] % m, lin[::max(1, t // 16)], 1, 50.0)
"""

EXACT = MESH + """
    long_call = lambda: ks.{name}(nh, lin, edge_index=edges)
    small_call = lambda: ks.{name}(small[0], small[4], edge_index=small[2])
    small_twin = lambda: ks.exact_ect(small[0], small[4], edge_index=small[2])
"""

FACES = MESH + """
    long_call = lambda: ks.ect_faces_forward_parallel(nh, batch, edges, faces, lin, 1, 50.0)
    small_call = lambda: ks.ect_faces_forward_parallel(*small)
    small_twin = lambda: kelvano.compute_ect_faces_forward(*small)
"""

IMAGES = """
    volume = (rng.random((1, 160, 160, 160)) < 0.7).astype(np.uint8)
    v = kelvano.generate_uniform_directions({d}, 3, 0)
    lin = np.linspace(-1, 1, 64, dtype=np.float32)
    options = dict({options})
    long_call = lambda: ks.{name}(np.repeat(volume, {repeat}, axis=0), {directions}lin, **options)
    small_call = lambda: ks.{name}(volume[:, :20, :30, :40], {small_directions}lin, **options)
    small_twin = lambda: ks.{twin}(volume[:, :20, :30, :40], {small_directions}lin, **options)
"""


def image_case(name, d=0, repeat=1, options=""):
    directions = "v, " if d else ""
    small_directions = "v[:, :8], " if d else ""
    return IMAGES.format(name=name, twin=name.removesuffix("_parallel"), d=d, repeat=repeat, options=options,
                         directions=directions, small_directions=small_directions)


CASES = {
    "exact_ect": EXACT.format(name="exact_ect", n=20000, d=1024, t=64, edges_per_node=40),
    "exact_ect_parallel": EXACT.format(name="exact_ect_parallel", n=20000, d=1024, t=64, edges_per_node=40),
    "ect_faces_forward_parallel": FACES.format(n=20000, d=64, t=1024, edges_per_node=3),
    "cubical_ect": image_case("cubical_ect", d=2048, options="weighted=True"),
    "cubical_ect_parallel": image_case("cubical_ect_parallel", d=4096, options="construction='vertex'"),
    "image_ecc": image_case("image_ecc", repeat=40),
    "cubical_ect_forward_parallel": image_case("cubical_ect_forward_parallel", d=256, options="weighted=True"),
    "complex_ect_forward_parallel": MESH.format(n=200000, d=64, t=256, edges_per_node=3) + """
    cells = {1: edges, 2: faces}
    long_call = lambda: ks.complex_ect_forward_parallel(nh, lin, cells)
    small_call = lambda: ks.complex_ect_forward_parallel(small[0], small[4], {1: small[2], 2: small[3]})
    small_twin = lambda: ks.complex_ect_forward(small[0], small[4], {1: small[2], 2: small[3]})
""",
    # Two windows of directions on sixteen workers: the calling thread may get no window to run,
    # and must still see the signal while the others work.
    "ect_faces_forward_parallel on fewer windows than workers": FACES.format(n=20000, d=32, t=4096, edges_per_node=3),
}

# Workers of the pool per case (2 unless given here).
WORKERS = {"ect_faces_forward_parallel on fewer windows than workers": "16"}


@pytest.mark.skipif(sys.platform == "win32", reason="signals are POSIX here")
@pytest.mark.parametrize("name", CASES)
def test_ctrl_c_stops_a_long_call_and_the_next_call_computes(name):
    proc = run_python(INTERRUPTED_CALL.format(setup=CASES[name]), env={"OMP_NUM_THREADS": WORKERS.get(name, "2")}, timeout=300)
    assert proc.returncode == 0, proc.stderr
    lines = dict(line.split(" ", 1) for line in proc.stdout.splitlines())
    assert "latency" in lines, proc.stdout
    # The calls check for a signal every 20 ms between pieces of about a millisecond; the bound
    # leaves room for a loaded machine.
    assert float(lines["latency"]) < 0.5, proc.stdout
    assert lines["next"] == "call same", proc.stdout
