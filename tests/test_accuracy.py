"""How the forward transforms sum their float32 terms: in double, rounded once. On a mesh the node,
edge and face sums are each far larger than their alternating sum, so a float32 running sum would
keep their drift; the kernels' result is within an ulp of the exact sum of the same float32 terms."""
import numpy as np
import pytest

import kelvano
from conftest import assert_same_bits, float32_steps

F32, I64 = np.float32, np.int64


def torus(n, major=0.6, minor=0.3):
    """An n x n triangulated torus: vertices, 3n^2 edges and 2n^2 faces."""
    u, w = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
    a, b = 2 * np.pi * u.ravel() / n, 2 * np.pi * w.ravel() / n
    ring = major + minor * np.cos(b)
    x = np.stack([ring * np.cos(a), ring * np.sin(a), minor * np.sin(b)], axis=1).astype(F32)

    def vertex(i, j):
        return ((i % n) * n + (j % n)).ravel()

    edges = np.stack([np.concatenate([vertex(u, w)] * 3), np.concatenate([vertex(u + 1, w), vertex(u, w + 1), vertex(u + 1, w + 1)])])
    faces = np.stack(
        [np.concatenate([vertex(u, w)] * 2), np.concatenate([vertex(u + 1, w), vertex(u + 1, w + 1)]), np.concatenate([vertex(u + 1, w + 1), vertex(u, w + 1)])]
    )
    return x, edges, faces


@pytest.fixture(scope="module")
def mesh():
    x, edges, faces = torus(20)
    nh = kelvano.compute_node_heights(x, kelvano.generate_uniform_directions(8, 3, 0))
    return nh, edges, faces, kelvano.generate_lin(1.0, 32)


def simplex_heights(nh, simplices):
    return np.ascontiguousarray(np.fmax.reduce(nh[simplices], axis=0))


# kernel: (call on the mesh, the module's function giving each term alone, signed term heights)
KERNELS = {
    "points": (
        lambda nh, e, f, lin, s: kelvano.compute_ect_points_forward(nh, np.zeros(len(nh), I64), lin, 1, s),
        "compute_ect_points_forward",
        lambda nh, e, f: [(1, nh)],
    ),
    "derivative": (
        lambda nh, e, f, lin, s: kelvano.compute_ect_points_derivative_forward(nh, np.zeros(len(nh), I64), lin, 1, s),
        "compute_ect_points_derivative_forward",
        lambda nh, e, f: [(1, nh)],
    ),
    "edges": (
        lambda nh, e, f, lin, s: kelvano.compute_ect_edges_forward(nh, np.zeros(len(nh), I64), e, lin, 1, s),
        "compute_ect_points_forward",
        lambda nh, e, f: [(1, nh), (-1, simplex_heights(nh, e))],
    ),
    "faces": (
        lambda nh, e, f, lin, s: kelvano.compute_ect_faces_forward(nh, np.zeros(len(nh), I64), e, f, lin, 1, s),
        "compute_ect_points_forward",
        lambda nh, e, f: [(1, nh), (-1, simplex_heights(nh, e)), (1, simplex_heights(nh, f))],
    ),
}


@pytest.mark.parametrize("scale", [10.0, 50.0])
@pytest.mark.parametrize("kernel", KERNELS)
def test_forward_is_within_an_ulp_of_the_exact_sum_of_its_float32_terms(mesh, kernel, scale):
    nh, edges, faces, lin = mesh
    call, term_function, signed_heights = KERNELS[kernel]
    terms = [(sign, float32_steps(h, lin, scale, term_function)) for sign, h in signed_heights(nh, edges, faces)]
    exact = sum(sign * t.sum(axis=0, dtype=np.float64) for sign, t in terms)
    # A float32 running sum per term kind, combined in float32: what the kernels must not do.
    running = [sign * np.cumsum(t, axis=0, dtype=F32)[-1] for sign, t in terms]
    float32_sums = running[0]
    for r in running[1:]:
        float32_sums = float32_sums + r

    # The one rounding to float32, plus what the double sums may lose: each of n additions at
    # most half an ulp of a double of magnitude at most n.
    n = sum(len(t) for _, t in terms)
    bound = np.spacing(np.abs(exact).astype(F32)) + n * n * 2.0**-53
    assert (np.abs(float32_sums - exact) > bound).any()  # the fixture shows the fault
    out = call(nh, edges, faces, lin, scale)[0]
    assert (np.abs(out - exact) <= bound).all()


TWO_NODES = [
    (0.1, 0.7),
    (0.25, 0.25 + 2**-20),  # one step exactly 0.5
    (-0.5, 0.3),  # one step saturated at exactly 1 from 0.25 on
    (0.3, 2.01),  # one step subnormal at 0.25
    (2.0, 2.01),  # both subnormal at 0.25, both 0 at -0.25
]


@pytest.mark.parametrize("heights", TWO_NODES)
@pytest.mark.parametrize("forward", ["compute_ect_points_forward", "compute_ect_points_derivative_forward"])
def test_two_nodes_give_the_float32_sum_of_their_two_terms(heights, forward):
    nh = np.array(heights, F32).reshape(2, 1)
    lin = np.array([-0.25, 0.25, 0.5], F32)
    steps = float32_steps(nh, lin, 50.0, forward)
    out = getattr(kelvano, forward)(nh, np.zeros(2, I64), lin, 1, 50.0)
    assert_same_bits(out[0], steps[0] + steps[1])


# At scale 50 a node at height h in [0, 0.002] has, at threshold -1.9, a step of exactly 0; at
# -1.76 a subnormal one; at 0 about 0.5; at 1 exactly 1.
ZERO, SUBNORMAL, HALF, ONE = -1.9, -1.76, 0.0, 1.0


@pytest.mark.parametrize("forward", ["compute_ect_points_forward", "compute_ect_points_derivative_forward"])
def test_subnormal_steps_are_summed_in_their_own_cells(rng, forward):
    # 300 nodes (more than one chunk of the loop) and 5 directions (a group and a lone one). The
    # last of 17 thresholds fills a block alone: the rest of its vector repeats it, and what those
    # lanes compute must land nowhere, in particular not in the next direction's first cells, all 0.
    nh = np.repeat(rng.uniform(0.0, 0.002, size=(300, 1)), 5, axis=1).astype(F32)
    lin = np.array([ZERO] * 6 + [SUBNORMAL, HALF, ONE, SUBNORMAL, ZERO, ONE, HALF, SUBNORMAL, ZERO, ZERO, SUBNORMAL], F32)
    terms = float32_steps(nh, lin, 50.0, forward)
    exact = terms.sum(axis=0, dtype=np.float64)
    out = getattr(kelvano, forward)(nh, np.zeros(len(nh), I64), lin, 1, 50.0)[0]

    alone = np.isin(lin, [ZERO, SUBNORMAL])  # sums of subnormals are exact in double
    assert (exact[lin == SUBNORMAL] > 0).all() and (exact[lin == SUBNORMAL] < 2.0**-118).all()
    assert_same_bits(out[alone], exact[alone].astype(F32))
    assert (np.abs(out - exact) <= np.spacing(np.abs(exact).astype(F32))).all()
