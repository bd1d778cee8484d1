"""The point derivative transform: sums of the bumps (1 - s) * s of the smoothed step. Its shape
and index checks are those of the point transform, tested with it in test_points.py."""
import numpy as np
import pytest

import kelvano
from conftest import central_differences, step_gradient64, step_sums64

F32 = np.float32


def bump(s):
    return s * (1 - s)


def bump_slope(s, scale):
    return -scale * s * (1 - s) * (1 - 2 * s)


def forward64(nh, batch, lin, dim_size, scale):
    return step_sums64(nh, batch, lin, dim_size, scale, term=bump)


def backward64(nh, batch, lin, grad_output, scale):
    return step_gradient64(nh, batch, lin, grad_output, scale, slope=bump_slope)


def cloud(rng, n, d, t, objects):
    nh = rng.uniform(-1.2, 1.2, size=(n, d)).astype(F32)
    batch = rng.integers(0, objects, size=n)
    lin = np.linspace(-1, 1, t, dtype=F32)
    return nh, batch, lin


@pytest.mark.parametrize("n,d,t,objects", [(1, 1, 1, 1), (37, 5, 11, 3), (150, 8, 32, 4)])
@pytest.mark.parametrize("scale", [1.0, 10.0, 30.0])
def test_forward_and_backward_match_a_float64_reference(rng, n, d, t, objects, scale):
    nh, batch, lin = cloud(rng, n, d, t, objects)
    out = kelvano.compute_ect_points_derivative_forward(nh, batch, lin, objects, scale)
    assert out.shape == (objects, t, d) and out.dtype == np.float32
    per_object = max(np.bincount(batch, minlength=objects).max(), 1)
    np.testing.assert_allclose(out, forward64(nh, batch, lin, objects, scale), rtol=1e-5, atol=1e-6 * per_object)

    grad_output = rng.normal(size=(objects, t, d)).astype(F32)
    grad = kelvano.compute_ect_points_derivative_backward(nh, batch, lin, grad_output, scale)
    assert grad.shape == (n, d) and grad.dtype == np.float32
    np.testing.assert_allclose(grad, backward64(nh, batch, lin, grad_output, scale), rtol=1e-4, atol=1e-5 * scale * t)


def test_backward_is_the_derivative_of_forward(rng):
    nh, batch, lin = cloud(rng, 7, 3, 17, 2)
    scale = 4.0
    grad_output = rng.normal(size=(2, 17, 3))
    grad = kelvano.compute_ect_points_derivative_backward(nh, batch, lin, grad_output.astype(F32), scale)
    numeric = central_differences(lambda h: forward64(h, batch, lin, 2, scale), nh, grad_output)
    np.testing.assert_allclose(grad, numeric, rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("scale", [0.5, 100.0, 1e4, -7.0])
@pytest.mark.parametrize("h", [0.0, 0.3, -2.5])
def test_a_threshold_on_the_height_adds_exactly_a_quarter_and_no_gradient(h, scale):
    nh = np.array([[h]], F32)
    lin = np.array([h], F32)
    out = kelvano.compute_ect_points_derivative_forward(nh, np.zeros(1, np.int64), lin, 1, scale)
    assert out[0, 0, 0] == 0.25
    grad = kelvano.compute_ect_points_derivative_backward(nh, np.zeros(1, np.int64), lin, np.full((1, 1, 1), 3.0, F32), scale)
    assert grad[0, 0] == 0.0


def test_scale_zero_and_far_thresholds():
    nh = np.array([[0.0], [0.3]], F32)
    batch = np.zeros(2, np.int64)
    lin = np.array([-1.0, 0.1, 1.0], F32)
    assert (kelvano.compute_ect_points_derivative_forward(nh, batch, lin, 1, 0.0) == 2 * 0.25).all()
    assert (kelvano.compute_ect_points_derivative_backward(nh, batch, lin, np.ones((1, 3, 1), F32), 0.0) == 0).all()

    far = np.array([-2.0, 2.0], F32)  # 100 * |t - h| >= 170 for both nodes
    assert (kelvano.compute_ect_points_derivative_forward(nh, batch, far, 1) == 0).all()
    grad = kelvano.compute_ect_points_derivative_backward(nh, batch, far, np.ones((1, 2, 1), F32))
    assert (grad == 0).all() and not np.isnan(grad).any()
