"""KELVANO_SIMD forces a target of the vector layer: each target this CPU runs gives the bits of
the best one, and a name that is no target, or a target not built or not runnable here, fails
every call with a message that says so."""
import platform

import pytest

from conftest import run_python
from test_vecmath import cpu_targets

# A digest of the kernels' results on seeded inputs large enough for whole vectors of every target
# and partial ones after them, with NaN and infinite heights, saturated and subnormal steps.
DIGEST = """
    import hashlib
    import numpy as np
    import kelvano

    F32 = np.float32
    rng = np.random.default_rng(5)
    n, d, r = 301, 37, 45
    nh = rng.uniform(-1.2, 1.2, size=(n, d)).astype(F32)
    nh[3, 1], nh[7, 2], nh[9, 0] = np.nan, np.inf, -np.inf
    batch = np.sort(rng.integers(0, 3, size=n))
    channels = rng.integers(0, 2, size=n)
    edges = np.stack([np.arange(n - 1), np.arange(1, n)])
    faces = np.stack([np.arange(n - 2), np.arange(1, n - 1), np.arange(2, n)])
    lin = kelvano.generate_lin(1.1, r)
    grad = rng.normal(size=(3, r, d)).astype(F32)
    x = rng.normal(size=(4, 29, 3)).astype(F32)
    v = kelvano.generate_uniform_directions(d, 3, 7)
    calls = [
        ("compute_node_heights", (x[0], v)),
        ("compute_node_heights", (np.asfortranarray(x[1]), np.asfortranarray(v))),
        ("compute_ect_points_forward", (nh, batch, lin, 3, 20.0)),
        ("compute_ect_points_forward", (nh, batch, lin, 3, 3000.0)),
        ("compute_ect_points_backward", (nh, batch, lin, grad, 20.0)),
        ("compute_ect_points_derivative_forward", (nh, batch, lin, 3)),
        ("compute_ect_points_derivative_backward", (nh, batch, lin, grad)),
        ("compute_ect_edges_forward", (nh, batch, edges, lin, 3)),
        ("compute_ect_faces_backward", (nh, batch, edges, faces, lin, grad)),
        ("compute_ect_channels_forward", (nh, batch, channels, lin, 3, 2)),
        ("compute_fast_ect", (nh, 1000)),
        ("compute_fast_ect_batched", (nh, batch, 3, 64)),
        ("compute_ect_batch_parallel", (x, v, 2.0, r, 8.0)),
    ]
    digest = hashlib.sha256()
    for name, args in calls:
        digest.update(np.ascontiguousarray(getattr(kelvano, name)(*args)).tobytes())
    print(digest.hexdigest())
"""


def digest_with(target):
    result = run_python(DIGEST, env={"KELVANO_SIMD": target}, timeout=300)
    assert result.returncode == 0, result.stderr
    return result.stdout.strip()


def test_every_forced_target_gives_the_bits_of_the_best():
    digests = {target: digest_with(target) for target in sorted(cpu_targets())}
    assert len(set(digests.values())) == 1, digests
    assert digest_with("") == digests["baseline"]


# A target of another architecture, never built here.
FOREIGN = "avx2" if platform.machine() in ("aarch64", "arm64") else "neon"


@pytest.mark.parametrize(
    "name, message",
    [
        ("sse9", "KELVANO_SIMD=sse9: no such target; the targets are baseline, avx2, avx512 and neon"),
        ("AVX2", "KELVANO_SIMD=AVX2: no such target"),
        (FOREIGN, f"KELVANO_SIMD={FOREIGN}: the {FOREIGN} target is not built for this architecture"),
    ],
)
def test_a_target_that_cannot_run_fails_every_call(name, message):
    result = run_python(
        """
        import numpy as np
        import kelvano
        for call in (lambda: kelvano.compute_fast_ect(np.zeros((2, 3), np.float32), 4),
                     lambda: kelvano.generate_lin(1.0, 5)):
            for attempt in range(2):
                try:
                    call()
                    print("ran")
                except BaseException as failure:  # kelvano.InternalFailure, not importable by name
                    print(type(failure).__name__, failure)
        """,
        env={"KELVANO_SIMD": name},
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == 4 and all(line.startswith("InternalFailure ") and message in line for line in lines), lines
