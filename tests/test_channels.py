"""The smoothed point transform per (object, channel), laid out [object, direction, threshold,
channel], and its gradient."""
import numpy as np
import pytest

import kelvano
from conftest import central_differences, internal_failure_type, sigmoid64

F32 = np.float32
I64 = np.int64


def forward64(nh, batch, channels, lin, dim_size, max_channels, scale):
    nh = np.asarray(nh, np.float64)
    n = len(nh)
    out = np.zeros((dim_size, nh.shape[1], len(lin), max_channels))
    s = sigmoid64(np.asarray(lin, np.float64)[None, None, :], nh[:, :, None], scale)  # N x D x T
    np.add.at(out, (batch[:n], slice(None), slice(None), channels[:n]), s)
    return out


def backward64(nh, batch, channels, lin, grad_output, scale):
    nh = np.asarray(nh, np.float64)
    n, d, t = len(nh), nh.shape[1], len(lin)
    s = sigmoid64(np.asarray(lin, np.float64)[None, None, :], nh[:, :, None], scale)
    g = np.asarray(grad_output, np.float64)[batch[:n], :d, :t, channels[:n]]  # N x D x T
    return (-scale * s * (1 - s) * g).sum(axis=2)


def cloud(rng, n, d, t, objects, channels):
    nh = rng.uniform(-1.2, 1.2, size=(n, d)).astype(F32)
    batch = rng.integers(0, objects, size=n)
    channel = rng.integers(0, channels, size=n)
    lin = np.linspace(-1, 1, t, dtype=F32)
    return nh, batch, channel, lin


SHAPES = [(1, 1, 1, 1, 1), (40, 5, 11, 3, 4), (150, 8, 16, 2, 3)]


@pytest.mark.parametrize("n,d,t,objects,channels", SHAPES)
def test_forward_and_backward_match_a_float64_reference(rng, n, d, t, objects, channels):
    nh, batch, channel, lin = cloud(rng, n, d, t, objects, channels)
    scale = 10.0
    out = kelvano.compute_ect_channels_forward(nh, batch, channel, lin, objects, channels, scale)
    assert out.shape == (objects, d, t, channels) and out.dtype == np.float32
    np.testing.assert_allclose(out, forward64(nh, batch, channel, lin, objects, channels, scale), rtol=1e-5, atol=2e-6 * n)

    grad_output = rng.normal(size=(objects, d, t, channels)).astype(F32)
    grad = kelvano.compute_ect_channels_backward(nh, batch, channel, lin, grad_output, scale)
    assert grad.shape == (n, d) and grad.dtype == np.float32
    reference = backward64(nh, batch, channel, lin, grad_output, scale)
    np.testing.assert_allclose(grad, reference, rtol=1e-4, atol=1e-5 * scale * t)


def test_backward_is_the_derivative_of_forward(rng):
    nh, batch, channel, lin = cloud(rng, 6, 3, 9, 2, 3)
    scale = 4.0
    grad_output = rng.normal(size=(2, 3, 9, 3))
    grad = kelvano.compute_ect_channels_backward(nh, batch, channel, lin, grad_output.astype(F32), scale)
    numeric = central_differences(lambda h: forward64(h, batch, channel, lin, 2, 3, scale), nh, grad_output)
    np.testing.assert_allclose(grad, numeric, rtol=1e-4, atol=1e-4)


@pytest.mark.parametrize("n,d,t,objects,channels", SHAPES)
def test_each_channel_is_the_point_transform_bit_for_bit(rng, n, d, t, objects, channels):
    nh, batch, channel, lin = cloud(rng, n, d, t, objects, channels)
    out = kelvano.compute_ect_channels_forward(nh, batch, channel, lin, objects, channels)
    grad_output = rng.normal(size=(objects, d, t, channels)).astype(F32)
    grad = kelvano.compute_ect_channels_backward(nh, batch, channel, lin, grad_output)
    for c in range(channels):
        mine = channel == c
        points = kelvano.compute_ect_points_forward(nh[mine], batch[mine], lin, objects, 500.0)
        assert out[..., c].transpose(0, 2, 1).tobytes() == points.tobytes()
        upstream = np.ascontiguousarray(grad_output[..., c].transpose(0, 2, 1))
        points_grad = kelvano.compute_ect_points_backward(nh[mine], batch[mine], lin, upstream, 500.0)
        assert grad[mine].tobytes() == points_grad.tobytes()


def test_an_unused_channel_stays_positive_zero(rng):
    nh, batch, _, lin = cloud(rng, 9, 2, 5, 2, 1)
    out = kelvano.compute_ect_channels_forward(nh, batch, np.zeros(9, I64), lin, 2, 2)
    assert (out[..., 1] == 0).all() and not np.signbit(out[..., 1]).any()
    assert (out[..., 0] > 0).any()


def test_extra_channel_entries_and_grad_output_extents_are_ignored(rng):
    nh, batch, channel, lin = cloud(rng, 7, 3, 4, 2, 2)
    longer = np.concatenate([channel, [1, 0, 1]])
    assert_equal = np.testing.assert_array_equal
    assert_equal(
        kelvano.compute_ect_channels_forward(nh, batch, longer, lin, 2, 2),
        kelvano.compute_ect_channels_forward(nh, batch, channel, lin, 2, 2),
    )
    big = rng.normal(size=(2, 4, 5, 2)).astype(F32)
    assert_equal(
        kelvano.compute_ect_channels_backward(nh, batch, longer, lin, big),
        kelvano.compute_ect_channels_backward(nh, batch, channel, lin, big[:, :3, :4].copy()),
    )


def test_no_nodes(rng):
    nh = np.zeros((0, 3), F32)
    lin = np.linspace(-1, 1, 4, dtype=F32)
    out = kelvano.compute_ect_channels_forward(nh, np.zeros(0, I64), np.zeros(0, I64), lin, 2, 3)
    assert out.shape == (2, 3, 4, 3) and (out == 0).all()
    grad = kelvano.compute_ect_channels_backward(nh, np.zeros(0, I64), np.zeros(0, I64), lin, np.ones((2, 3, 4, 3), F32))
    assert grad.shape == (0, 3)


NH = np.zeros((3, 2), F32)
LIN = np.zeros(4, F32)
ZEROS = np.zeros(3, I64)
SHORT = np.zeros(2, I64)


@pytest.mark.parametrize(
    "call",
    [
        lambda: kelvano.compute_ect_channels_forward(NH, SHORT, ZEROS, LIN, 1, 1),
        lambda: kelvano.compute_ect_channels_forward(NH, ZEROS, SHORT, LIN, 1, 1),
        lambda: kelvano.compute_ect_channels_forward(np.zeros((3, 0), F32), ZEROS, SHORT, LIN, 1, 1),
        lambda: kelvano.compute_ect_channels_backward(NH, SHORT, ZEROS, LIN, np.ones((1, 2, 4, 1), F32)),
        lambda: kelvano.compute_ect_channels_backward(NH, ZEROS, SHORT, LIN, np.ones((1, 2, 4, 1), F32)),
        lambda: kelvano.compute_ect_channels_backward(NH, ZEROS, ZEROS, LIN, np.ones((1, 1, 4, 1), F32)),
        lambda: kelvano.compute_ect_channels_backward(NH, ZEROS, ZEROS, LIN, np.ones((1, 2, 3, 1), F32)),
    ],
    ids=["short-batch", "short-channels", "short-channels-no-directions", "short-batch-backward",
         "short-channels-backward", "few-directions", "few-thresholds"],
)
def test_index_problems_are_internal_failures(call):
    with pytest.raises(internal_failure_type(), match="out of bounds"):
        call()
    out = kelvano.compute_ect_channels_forward(NH, ZEROS, ZEROS, LIN, 1, 1)
    assert out.shape == (1, 2, 4, 1)
