"""The threshold grid and the node-height product."""
import subprocess

import numpy as np
import pytest

import kelvano
from conftest import assert_same_bits, internal_failure_type

F32 = np.float32


@pytest.mark.parametrize(
    "radius,resolution,expected",
    [
        (1.0, 5, [-1.0, -0.5, 0.0, 0.5, 1.0]),
        (1.0, 2, [-1.0, 1.0]),
        (2.5, 1, [0.0]),
        (float("nan"), 1, [0.0]),
        (-1.0, 3, [1.0, 0.0, -1.0]),
        (0.0, 4, [0.0, 0.0, 0.0, 0.0]),
    ],
)
def test_grid_values(radius, resolution, expected):
    lin = kelvano.generate_lin(radius, resolution)
    assert lin.dtype == np.float32 and lin.shape == (resolution,)
    assert lin.tolist() == expected
    assert not np.signbit(lin[lin == 0]).any()


def test_grid_is_the_float32_formula_not_a_rounded_linspace():
    lin = kelvano.generate_lin(0.7, 14)
    assert lin[0] == -F32(0.7)
    assert lin[-1] == F32(0.69999987) and lin[-1] < F32(0.7)
    k = np.arange(14, dtype=F32)
    w = F32(0.7) + F32(0.7)
    np.testing.assert_array_equal(lin, (k * w) / (F32(14) - F32(1)) - F32(0.7))


def test_grid_with_infinite_radius_is_nan():
    assert np.isnan(kelvano.generate_lin(float("inf"), 3)).all()


def test_grid_refuses_bad_resolutions():
    with pytest.raises(ValueError, match="^resolution must be >= 1$"):
        kelvano.generate_lin(1.0, 0)
    with pytest.raises(OverflowError):
        kelvano.generate_lin(1.0, -1)
    with pytest.raises(internal_failure_type(), match="capacity overflow"):
        kelvano.generate_lin(1.0, 2**61)


@pytest.mark.parametrize("n,p,m", [(4, 3, 5), (1, 1, 1), (33, 2, 7), (17, 64, 9), (5, 130, 3)])
def test_heights_are_the_float32_matrix_product(rng, n, p, m):
    x = rng.normal(size=(n, p)).astype(F32)
    v = rng.normal(size=(p, m)).astype(F32)
    nh = kelvano.compute_node_heights(x, v)
    assert nh.shape == (n, m) and nh.dtype == np.float32 and nh.flags.c_contiguous
    reference = x.astype(np.float64) @ v.astype(np.float64)
    bound = 4 * p * np.finfo(F32).eps * (np.abs(x).astype(np.float64) @ np.abs(v).astype(np.float64))
    assert (np.abs(nh - reference) <= bound + 1e-30).all()


def test_heights_of_fortran_operands_are_fortran_with_the_same_values(rng):
    x = rng.normal(size=(6, 3)).astype(F32)
    v = rng.normal(size=(3, 4)).astype(F32)
    both = kelvano.compute_node_heights(np.asfortranarray(x), np.asfortranarray(v))
    assert both.flags.f_contiguous and not both.flags.c_contiguous
    np.testing.assert_array_equal(both, kelvano.compute_node_heights(x, v))
    one = kelvano.compute_node_heights(np.asfortranarray(x), v)
    assert one.flags.c_contiguous
    np.testing.assert_array_equal(one, both)


@pytest.mark.parametrize(
    "x_shape,v_shape,expected",
    [((0, 3), (3, 4), (0, 4)), ((5, 0), (0, 4), (5, 4)), ((5, 3), (3, 0), (5, 0))],
)
def test_empty_heights(x_shape, v_shape, expected):
    nh = kelvano.compute_node_heights(np.ones(x_shape, F32), np.ones(v_shape, F32))
    assert nh.shape == expected and (nh == 0).all() and not np.signbit(nh).any()


def test_incompatible_shapes_are_an_internal_failure():
    with pytest.raises(internal_failure_type()) as info:
        kelvano.compute_node_heights(np.ones((4, 3), F32), np.ones((5, 3), F32))
    assert "4 x 3" in str(info.value) and "5 x 3" in str(info.value)
    assert "not compatible for matrix multiplication" in str(info.value)


# Each height is one chain of fused multiply-adds, the same whatever the layout of the operands,
# so the batch pipeline's slices of a Fortran-ordered stack give the bits of compute_node_heights.
@pytest.mark.parametrize("p", [1, 2, 3, 8, 64])
def test_heights_do_not_depend_on_layout_or_position(rng, p):
    x = rng.normal(size=(3, 37, p)).astype(F32)
    v = rng.normal(size=(p, 70)).astype(F32)
    want = kelvano.compute_node_heights(x[1], v)
    assert_same_bits(kelvano.compute_node_heights(np.asfortranarray(x[1]), np.asfortranarray(v)), want)
    assert_same_bits(kelvano.compute_node_heights(x[1], np.asfortranarray(v)), want)
    assert_same_bits(kelvano.compute_node_heights_batch_parallel(np.asfortranarray(x), v)[1], want)
    assert_same_bits(kelvano.compute_node_heights_batch_parallel(np.asfortranarray(x), np.asfortranarray(v))[1], want)


def test_heights_mean_the_same_on_every_target_and_layout(native_program):
    result = subprocess.run([str(native_program("height_targets"))], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "checked baseline" in result.stdout
