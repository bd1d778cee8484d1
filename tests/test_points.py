"""The smoothed point transform and its gradient."""
import numpy as np
import pytest

import kelvano
from conftest import central_differences, internal_failure_type, sigmoid64, step_gradient64, step_sums64

F32 = np.float32


def cloud(rng, n, d, t, objects):
    nh = rng.uniform(-1.2, 1.2, size=(n, d)).astype(F32)
    batch = rng.integers(0, objects, size=n)
    lin = np.linspace(-1, 1, t, dtype=F32)
    return nh, batch, lin


@pytest.mark.parametrize("n,d,t,objects", [(1, 1, 1, 1), (37, 5, 11, 3), (200, 16, 32, 4), (9, 3, 64, 9)])
@pytest.mark.parametrize("scale", [1.0, 10.0, 50.0])
def test_forward_and_backward_match_a_float64_reference(rng, n, d, t, objects, scale):
    nh, batch, lin = cloud(rng, n, d, t, objects)
    out = kelvano.compute_ect_points_forward(nh, batch, lin, objects, scale)
    assert out.shape == (objects, t, d) and out.dtype == np.float32
    per_object = max(np.bincount(batch, minlength=objects).max(), 1)
    np.testing.assert_allclose(out, step_sums64(nh, batch, lin, objects, scale), rtol=1e-5, atol=2e-6 * per_object)

    grad_output = rng.normal(size=(objects, t, d)).astype(F32)
    grad = kelvano.compute_ect_points_backward(nh, batch, lin, grad_output, scale)
    assert grad.shape == (n, d) and grad.dtype == np.float32
    reference = step_gradient64(nh, batch, lin, grad_output, scale)
    np.testing.assert_allclose(grad, reference, rtol=1e-4, atol=1e-5 * scale * t)


def test_backward_is_the_derivative_of_forward(rng):
    # Central differences of the float64 forward transform, contracted with grad_output.
    nh, batch, lin = cloud(rng, 6, 3, 13, 2)
    scale = 4.0
    grad_output = rng.normal(size=(2, 13, 3))
    grad = kelvano.compute_ect_points_backward(nh, batch, lin, grad_output.astype(F32), scale)
    numeric = central_differences(lambda h: step_sums64(h, batch, lin, 2, scale), nh, grad_output)
    np.testing.assert_allclose(grad, numeric, rtol=1e-4, atol=1e-4)


def test_height_on_a_threshold_adds_exactly_one_half():
    out = kelvano.compute_ect_points_forward(np.array([[0.25, -3.0]], F32), np.zeros(1, np.int64), np.array([0.25, -3.0], F32), 1, 123.0)
    assert out[0, 0, 0] == 0.5 and out[0, 1, 1] == 0.5


def test_far_thresholds_saturate_exactly_and_their_gradient_is_zero():
    nh = np.array([[0.0]], F32)
    lin = np.array([-2.0, -1.78, 1.78, 2.0], F32)  # scale * |t - h| >= 89
    out = kelvano.compute_ect_points_forward(nh, np.zeros(1, np.int64), lin, 1, 50.0)
    assert out[0, :, 0].tolist() == [0.0, 0.0, 1.0, 1.0]
    grad = kelvano.compute_ect_points_backward(nh, np.zeros(1, np.int64), lin, np.ones((1, 4, 1), F32), 50.0)
    assert grad[0, 0] == 0.0 and not np.isnan(grad[0, 0])


def test_scale_zero_and_negative_scale():
    nh = np.array([[0.0], [0.3]], F32)
    batch = np.zeros(2, np.int64)
    lin = np.array([-1.0, 0.1, 1.0], F32)
    assert (kelvano.compute_ect_points_forward(nh, batch, lin, 1, 0.0) == 1.0).all()
    grad = kelvano.compute_ect_points_backward(nh, batch, lin, np.ones((1, 3, 1), F32), 0.0)
    assert (grad == 0).all()
    falling = kelvano.compute_ect_points_forward(nh, batch, lin, 1, -50.0)[0, :, 0]
    assert falling[0] > falling[1] > falling[2]
    expected = sigmoid64(lin.astype(np.float64), 0.0, -50.0) + sigmoid64(lin.astype(np.float64), F32(0.3), -50.0)
    np.testing.assert_allclose(falling, expected, rtol=1e-6, atol=1e-7)


def test_cells_sum_nodes_in_ascending_order_and_unused_objects_stay_zero():
    nh = np.array([[0.1], [0.7], [5.0]], F32)
    lin = np.array([0.4], F32)
    out = kelvano.compute_ect_points_forward(nh, np.array([0, 0, 1]), lin, 3, 3.0)
    s = [1 / (1 + np.exp(F32(-(F32(0.4) - h)) * F32(3.0), dtype=F32)) for h in nh[:2, 0]]
    assert abs(out[0, 0, 0] - (F32(s[0]) + F32(s[1]))) <= 2 * np.spacing(F32(1))
    assert (out[2] == 0).all() and not np.signbit(out[2]).any()


# The derivative kernels run the same loops with another term, and share these checks.
KERNELS = pytest.mark.parametrize(
    "forward,backward",
    [
        (kelvano.compute_ect_points_forward, kelvano.compute_ect_points_backward),
        (kelvano.compute_ect_points_derivative_forward, kelvano.compute_ect_points_derivative_backward),
    ],
    ids=["points", "derivative"],
)


@KERNELS
def test_extra_batch_entries_and_grad_output_extents_are_ignored(rng, forward, backward):
    nh, batch, lin = cloud(rng, 5, 3, 4, 2)
    longer = np.concatenate([batch, [1, 0, 1]])
    np.testing.assert_array_equal(forward(nh, longer, lin, 2), forward(nh, batch, lin, 2))
    big = rng.normal(size=(2, 6, 4)).astype(F32)
    np.testing.assert_array_equal(backward(nh, batch, lin, big), backward(nh, batch, lin, big[:, :4, :3].copy()))


@KERNELS
@pytest.mark.parametrize(
    "n,d,t,forward_shape",
    [(0, 3, 4, (2, 4, 3)), (5, 3, 0, (2, 0, 3)), (5, 0, 4, (2, 4, 0))],
)
def test_empty_axes(forward, backward, n, d, t, forward_shape):
    nh = np.ones((n, d), F32)
    batch = np.zeros(n, np.int64)
    lin = np.zeros(t, F32)
    out = forward(nh, batch, lin, 2)
    assert out.shape == forward_shape and (out == 0).all()
    grad = backward(nh, batch, lin, np.ones((2, 0, 0), F32))
    assert grad.shape == (n, d) and (grad == 0).all()


@KERNELS
@pytest.mark.parametrize(
    "call",
    [
        lambda f, b: f(np.ones((3, 2), F32), np.zeros(2, np.int64), np.zeros(1, F32), 1),
        lambda f, b: f(np.ones((3, 0), F32), np.zeros(2, np.int64), np.zeros(0, F32), 1),
        lambda f, b: b(np.ones((3, 2), F32), np.zeros(2, np.int64), np.zeros(1, F32), np.ones((1, 1, 2), F32)),
        lambda f, b: b(np.ones((3, 2), F32), np.zeros(3, np.int64), np.zeros(4, F32), np.ones((1, 3, 2), F32)),
        lambda f, b: b(np.ones((3, 2), F32), np.zeros(3, np.int64), np.zeros(4, F32), np.ones((1, 4, 1), F32)),
    ],
    ids=["short-batch", "short-batch-no-directions", "short-batch-backward", "few-thresholds", "few-directions"],
)
def test_index_problems_are_internal_failures(forward, backward, call):
    with pytest.raises(internal_failure_type(), match="out of bounds"):
        call(forward, backward)
