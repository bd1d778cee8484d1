"""Direction sets: the deterministic generators against a float32 model of their formulas, the
normalisation of given directions, and the seeded uniform directions."""
import ctypes
import ctypes.util
import math

import numpy as np
import pytest

import kelvano
import seeded_reference
from conftest import assert_same_bits, run_python

F32 = np.float32
TWO_PI = F32(6.2831855)
PI = F32(3.1415927)


def _libm_function(name):
    path = ctypes.util.find_library("m")
    function = getattr(ctypes.CDLL(path), name)
    function.restype, function.argtypes = ctypes.c_float, [ctypes.c_float]
    return np.vectorize(lambda t: F32(function(t)), otypes=[F32])


# The platform's own single-precision sine and cosine, so that the model can be held to the bit.
sinf, cosf = _libm_function("sinf"), _libm_function("cosf")


def _fill_plane(out, a, b, first, m):
    theta = (np.arange(m).astype(F32) * TWO_PI) / F32(m)
    out[a, first : first + m] = sinf(theta)
    out[b, first : first + m] = cosf(theta)


def model_multiview(n, d):
    out = np.zeros((d, n), F32)
    planes = [(a, b) for a in range(d) for b in range(a + 1, d)]
    if not planes:
        return out
    share, rest = divmod(n, len(planes))
    column = 0
    for p, (a, b) in enumerate(planes):
        m = share + rest if p == 0 else share
        _fill_plane(out, a, b, column, m)
        column += m
    return out


def model_spherical_grid(t, f):
    out = np.zeros((3, t * f), F32)
    theta = (np.arange(1, t + 1).astype(F32) * PI) / F32(t + 2)
    for j in range(f):
        phi = (F32(j) * TWO_PI) / F32(f)
        cols = slice(j * t, (j + 1) * t)
        out[0, cols] = cosf(phi) * sinf(theta)
        out[1, cols] = sinf(theta) * sinf(phi)
        out[2, cols] = cosf(theta)
    return out


def model_normalize(v):
    out = v.astype(F32, copy=True)
    for j in range(out.shape[1]):
        total = F32(0)
        for x in out[:, j]:
            total = F32(total + x * x)
        norm = np.sqrt(total)
        if norm > F32(1e-10):
            out[:, j] = out[:, j] / norm
    return out


# ---- deterministic generators ----


@pytest.mark.parametrize(
    "call,shape",
    [
        (lambda: kelvano.generate_2d_directions(0), (2, 0)),
        (lambda: kelvano.generate_multiview_directions(0, 3), (3, 0)),
        (lambda: kelvano.generate_multiview_directions(5, 0), (0, 5)),
        (lambda: kelvano.generate_multiview_directions(5, 1), (1, 5)),
        (lambda: kelvano.generate_multiview_directions(7, 0), (0, 7)),
        (lambda: kelvano.generate_spherical_grid_directions(0, 5), (3, 0)),
        (lambda: kelvano.generate_spherical_grid_directions(5, 0), (3, 0)),
        (lambda: kelvano.generate_spherical_grid_directions(0, 2**63), (3, 0)),
        (lambda: kelvano.generate_uniform_directions(0, 3, 1), (3, 0)),
        (lambda: kelvano.generate_uniform_directions(5, 0, 1), (0, 5)),
        (lambda: kelvano.normalize_directions(np.zeros((0, 4), F32)), (0, 4)),
    ],
)
def test_empty_and_degenerate_shapes(call, shape):
    out = call()
    assert out.shape == shape and out.dtype == np.float32
    assert (out == 0).all() and not np.signbit(out).any()


def test_2d_directions_of_four():
    out = kelvano.generate_2d_directions(4)
    # Columns (0, 1), (1, ~0), (~0, -1), (-1, ~0): the near-zero entries are the float32 sine and
    # cosine of float32 multiples of pi/2, not zeros.
    np.testing.assert_allclose(out, [[0, 1, 0, -1], [1, 0, -1, 0]], atol=1e-7)
    assert out[0, 0] == 0 and out[1, 0] == 1
    assert out[1, 1] == F32(-4.3711388e-08) and out[0, 2] == F32(-8.742278e-08)
    assert out[1, 3] == F32(1.1924881e-08)
    assert out.flags.c_contiguous


@pytest.mark.parametrize("n", [1, 2, 3, 7, 64, 1000])
def test_2d_directions_are_the_float32_formula(n):
    out = kelvano.generate_2d_directions(n)
    assert_same_bits(out, model_multiview(n, 2))
    # The same directions from NumPy's own float32 sine and cosine, to within one ulp.
    theta = (np.arange(n).astype(F32) * TWO_PI) / F32(n)
    np.testing.assert_array_max_ulp(out, np.stack([np.sin(theta), np.cos(theta)]), maxulp=1)
    assert_same_bits(kelvano.generate_multiview_directions(n, 2), out)


@pytest.mark.parametrize("n,d", [(10, 3), (2, 3), (6, 3), (11, 4), (5, 4), (100, 5), (3, 1000)])
def test_multiview_directions_are_the_float32_formula(n, d):
    assert_same_bits(kelvano.generate_multiview_directions(n, d), model_multiview(n, d))


def test_multiview_plane_split():
    out = kelvano.generate_multiview_directions(10, 3)
    planes = {(0, 1): range(0, 4), (0, 2): range(4, 7), (1, 2): range(7, 10)}
    for (a, b), columns in planes.items():
        block = out[:, columns.start : columns.stop]
        other = ({0, 1, 2} - {a, b}).pop()
        assert (block[other] == 0).all()
        np.testing.assert_allclose(np.hypot(block[a], block[b]), 1, rtol=1e-6)
        # The first direction of a plane is the unit vector of its second axis.
        assert block[a, 0] == 0 and block[b, 0] == 1


def test_multiview_with_fewer_directions_than_planes():
    out = kelvano.generate_multiview_directions(2, 3)
    assert (out[2] == 0).all()
    assert_same_bits(out[:2].copy(), kelvano.generate_2d_directions(2))
    # Only the first plane is visited, whatever the number of planes.
    wide = kelvano.generate_multiview_directions(3, 2**20)
    assert wide.shape == (2**20, 3)
    assert_same_bits(wide[:2].copy(), kelvano.generate_2d_directions(3))
    assert not wide[2:].any()


@pytest.mark.parametrize("t,f", [(1, 1), (2, 4), (5, 3), (16, 32), (1, 7), (9, 1)])
def test_spherical_grid_is_the_float32_formula(t, f):
    out = kelvano.generate_spherical_grid_directions(t, f)
    assert out.flags.c_contiguous
    assert_same_bits(out, model_spherical_grid(t, f))


def test_spherical_grid_examples():
    one = kelvano.generate_spherical_grid_directions(1, 1)
    np.testing.assert_allclose(one[:, 0], [math.sin(math.pi / 3), 0, math.cos(math.pi / 3)], rtol=1e-6)
    grid = kelvano.generate_spherical_grid_directions(2, 4)
    assert grid.shape == (3, 8)
    r = math.sqrt(0.5)
    # Azimuth 0 with polar angles pi/4 and pi/2, then azimuth pi/2 with the same polar angles.
    np.testing.assert_allclose(grid[:, :4], [[r, 1, 0, 0], [0, 0, r, 1], [r, 0, r, 0]], atol=1e-7)
    np.testing.assert_allclose(np.linalg.norm(grid, axis=0), 1, rtol=1e-6)


# ---- normalisation ----


@pytest.mark.parametrize(
    "column,expected",
    [
        ([3.0, 4.0], [0.6, 0.8]),
        ([0.0, 0.0], [0.0, 0.0]),
        ([1e-11, 0.0], [1e-11, 0.0]),  # norm not above 1e-10: left as it is
        ([3e-10, 4e-10], [0.6, 0.8]),  # the bound is on the norm, not on its square
        ([float("nan"), 2.0], [float("nan"), 2.0]),
        ([-2.0, 0.0], [-1.0, 0.0]),
    ],
)
def test_normalize_columns(column, expected):
    v = np.array([column, [5.0, 0.0]], F32).T
    before = v.copy()
    out = kelvano.normalize_directions(v)
    np.testing.assert_allclose(out[:, 0], np.array(expected, F32), rtol=1e-6)
    np.testing.assert_array_equal(out[:, 1], [1.0, 0.0])
    np.testing.assert_array_equal(v, before)  # the argument is not modified


def test_normalize_is_the_float32_formula(rng):
    v = rng.normal(size=(5, 40)).astype(F32) * np.logspace(-12, 12, 40).astype(F32)
    assert_same_bits(kelvano.normalize_directions(v), model_normalize(v))


def test_normalize_keeps_the_memory_order_of_its_argument(rng):
    v = rng.normal(size=(3, 9)).astype(F32)
    expected = kelvano.normalize_directions(v)
    fortran = kelvano.normalize_directions(np.asfortranarray(v))
    assert fortran.flags.f_contiguous and not fortran.flags.c_contiguous
    np.testing.assert_array_equal(fortran, expected)
    strided = kelvano.normalize_directions(np.ascontiguousarray(np.repeat(v, 2, axis=1))[:, ::2])
    assert strided.flags.c_contiguous
    np.testing.assert_array_equal(strided, expected)


# ---- seeded uniform directions ----


@pytest.mark.parametrize("n,d,seed", [(7, 3, 0), (5, 4, 2**64 - 1), (9, 1, 3), (6, 2, 99), (250, 4, 21)])
def test_uniform_directions_match_the_model_bit_for_bit(n, d, seed):
    # (250, 4, 21) draws through the tail of the normal sampler and rejects in its wedges.
    assert_same_bits(kelvano.generate_uniform_directions(n, d, seed),
                      seeded_reference.uniform_directions(n, d, seed))


def test_uniform_directions_are_a_pure_function_of_the_arguments():
    first = kelvano.generate_uniform_directions(40, 3, 5)
    kelvano.generate_uniform_directions(17, 6, 6)
    again = kelvano.generate_uniform_directions(40, 3, 5)
    assert_same_bits(again, first)
    assert again.flags.c_contiguous
    assert not np.array_equal(kelvano.generate_uniform_directions(40, 3, 6), first)


@pytest.mark.parametrize("d", [1, 3, 7])
def test_uniform_directions_have_the_prefix_property(d):
    full = kelvano.generate_uniform_directions(50, d, 11)
    for k in (0, 1, 17, 49, 50):
        assert_same_bits(kelvano.generate_uniform_directions(k, d, 11), full[:, :k].copy())


def test_uniform_directions_in_one_dimension_are_signs():
    out = kelvano.generate_uniform_directions(1000, 1, 4)
    assert set(out[0].tolist()) == {1.0, -1.0}


@pytest.mark.parametrize("seed", [0, 2**64 - 1])
def test_uniform_directions_have_unit_norms(seed):
    out = kelvano.generate_uniform_directions(2000, 5, seed)
    norms = np.linalg.norm(out.astype(np.float64), axis=0)
    assert np.abs(norms - 1).max() < 8 * np.finfo(F32).eps


def test_uniform_directions_refuse_a_negative_seed():
    with pytest.raises(OverflowError):
        kelvano.generate_uniform_directions(3, 3, -1)
    with pytest.raises(OverflowError):
        kelvano.generate_uniform_directions(3, 3, 2**64)


@pytest.mark.parametrize("d", [2, 3, 5])
def test_uniform_directions_are_uniform_on_the_sphere(d):
    n = 100_000
    v = kelvano.generate_uniform_directions(n, d, 20261215).astype(np.float64)
    # A coordinate has mean 0 and variance 1/d; squares have E[x^4] = 3/(d(d+2)), and products of
    # two coordinates E[x^2 y^2] = 1/(d(d+2)). Bounds are five standard deviations for n samples.
    assert (np.abs(v.mean(axis=1)) < 5 * math.sqrt(1 / (d * n))).all()
    moment = (v @ v.T) / n
    var_diagonal = 3 / (d * (d + 2)) - 1 / d**2
    var_off = 1 / (d * (d + 2))
    off = ~np.eye(d, dtype=bool)
    assert (np.abs(np.diag(moment) - 1 / d) < 5 * math.sqrt(var_diagonal / n)).all()
    assert (np.abs(moment[off]) < 5 * math.sqrt(var_off / n)).all()


def test_huge_shapes_fail_cleanly():
    proc = run_python(
        """
        import numpy as np
        import kelvano

        calls = [
            lambda: kelvano.generate_spherical_grid_directions(2**33, 2**33),  # T*F wraps to 0
            lambda: kelvano.generate_spherical_grid_directions(2**20, 2**20),
            lambda: kelvano.generate_uniform_directions(2**62, 3, 0),
            lambda: kelvano.generate_uniform_directions(2**40, 3, 0),
            lambda: kelvano.generate_multiview_directions(2**62, 3),
            lambda: kelvano.generate_2d_directions(2**62),
        ]
        for call in calls:
            try:
                call()
                print("returned")
            except BaseException as exc:
                print(type(exc).__name__, "|", exc)
        # Without rows there is nothing to scale, however many empty columns there are.
        print(kelvano.normalize_directions(np.zeros((0, 2**40), np.float32)).shape)
        print(kelvano.generate_uniform_directions(2**40, 0, 1).shape)
        """,
        timeout=60,
    )
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    overflow = "InternalFailure | capacity overflow: an array of shape {} has more bytes than fit in a signed machine word"
    assert lines[0] == overflow.format("(3, 8589934592, 8589934592)")
    assert lines[1].split(" | ")[0] in ("MemoryError", "InternalFailure")
    assert lines[2] == overflow.format("(3, 4611686018427387904)")
    assert lines[3].split(" | ")[0] in ("MemoryError", "InternalFailure")
    assert lines[4] == overflow.format("(3, 4611686018427387904)")
    assert lines[5] == overflow.format("(2, 4611686018427387904)")
    assert lines[6:] == ["(0, 1099511627776)", "(0, 1099511627776)"]
