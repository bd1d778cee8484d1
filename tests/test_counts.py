"""The hard-threshold counts, sequential and parallel."""
import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import kelvano
from conftest import assert_same_bits, internal_failure_type

F32 = np.float32
U64_MAX = np.iinfo(np.uint64).max

SINGLE = [kelvano.compute_fast_ect, kelvano.compute_fast_ect_parallel]
BATCHED = [kelvano.compute_fast_ect_batched, kelvano.compute_fast_ect_batched_parallel]


def buckets(nh, resolution):
    """The bucket rule in float32 NumPy arithmetic, with a saturating conversion to uint64."""
    factor = F32(resolution) * F32(0.5)
    with np.errstate(invalid="ignore", over="ignore"):
        x = (nh.astype(F32) + F32(1.0)) * factor
    b = np.zeros(x.shape, np.uint64)  # NaN and negative x stay in bucket 0
    huge = x >= F32(2.0**64)
    middle = (x >= 0) & ~huge
    b[middle] = x[middle].astype(np.uint64)
    b[huge] = U64_MAX
    return np.minimum(b, np.uint64(resolution - 1)).astype(np.intp)


def counts_reference(nh, batch, dim_size, resolution):
    n, d = nh.shape
    out = np.zeros((dim_size, resolution, d))
    np.add.at(out, (batch[:n, None], buckets(nh, resolution), np.arange(d)[None, :]), 1.0)
    return out.cumsum(axis=1)


# Mostly heights in and around [-1, 1], with cell boundaries, NaN, infinities and huge values.
heights = st.one_of(
    st.floats(-1.25, 1.25, width=32),
    st.sampled_from([-1.0, -0.5, 0.0, -0.0, 0.5, 1.0, np.nan, np.inf, -np.inf, 3e38, -3e38]),
    st.floats(width=32),
)
height_matrices = hnp.arrays(F32, hnp.array_shapes(min_dims=2, max_dims=2, min_side=0, max_side=12), elements=heights)


@settings(max_examples=60, deadline=None)
@given(nh=height_matrices, resolution=st.integers(1, 9) | st.sampled_from([16, 100, 1000]))
def test_counts_follow_the_bucket_rule_and_the_parallel_twin_has_the_same_bits(nh, resolution):
    out = kelvano.compute_fast_ect(nh, resolution)
    np.testing.assert_array_equal(out, counts_reference(nh, np.zeros(len(nh), np.intp), 1, resolution)[0])
    assert (out[-1] == len(nh)).all()
    assert (np.diff(out, axis=0) >= 0).all()
    assert_same_bits(kelvano.compute_fast_ect_parallel(nh, resolution), out)


@settings(max_examples=60, deadline=None)
@given(nh=height_matrices, resolution=st.integers(1, 9), dim_size=st.integers(1, 4), data=st.data())
def test_batched_counts_follow_the_bucket_rule_and_the_parallel_twin_has_the_same_bits(nh, resolution, dim_size, data):
    extra = data.draw(st.integers(0, 3))
    batch = data.draw(hnp.arrays(np.int64, len(nh) + extra, elements=st.integers(0, dim_size - 1)))
    out = kelvano.compute_fast_ect_batched(nh, batch, dim_size, resolution)
    np.testing.assert_array_equal(out, counts_reference(nh, batch, dim_size, resolution))
    nodes_per_graph = np.bincount(batch[: len(nh)], minlength=dim_size)
    assert (out[:, -1, :] == nodes_per_graph[:, None]).all()
    assert_same_bits(kelvano.compute_fast_ect_batched_parallel(nh, batch, dim_size, resolution), out)


# At R = 4 the thresholds are -0.5, 0, 0.5 and 1: the first index at which a height is counted.
@pytest.mark.parametrize(
    "height,first",
    [(-0.5, 1), (0.0, 2), (-0.0, 2), (0.49, 2), (0.5, 3), (1.0, 3), (5.0, 3), (3e38, 3), (np.inf, 3),
     (-1.0, 0), (-0.75, 0), (-7.0, 0), (-3e38, 0), (-np.inf, 0), (np.nan, 0)],
)
@pytest.mark.parametrize("fast_ect", SINGLE)
def test_placement_of_single_heights_at_resolution_4(fast_ect, height, first):
    out = fast_ect(np.array([[height]], F32), 4)
    assert out[:, 0].tolist() == [0.0] * first + [1.0] * (4 - first)


@pytest.mark.parametrize("fast_ect", SINGLE)
def test_one_threshold_counts_every_node(rng, fast_ect):
    nh = rng.uniform(-3, 3, size=(13, 4)).astype(F32)
    nh[0, 0], nh[1, 1] = np.nan, -np.inf
    assert (fast_ect(nh, 1) == np.full((1, 4), 13.0)).all()


@pytest.mark.parametrize("fast_ect_batched", BATCHED)
def test_batched_layout_unused_graphs_and_extra_batch_entries(rng, fast_ect_batched):
    nh = rng.uniform(-1, 1, size=(9, 3)).astype(F32)
    batch = np.array([0, 2, 2, 0, 0, 2, 0, 2, 2])
    out = fast_ect_batched(nh, batch, 4, 5)
    assert out.shape == (4, 5, 3)
    assert (out[1] == 0).all() and (out[3] == 0).all()
    np.testing.assert_array_equal(out[0], kelvano.compute_fast_ect(nh[batch == 0], 5))
    np.testing.assert_array_equal(out[2], kelvano.compute_fast_ect(nh[batch == 2], 5))
    np.testing.assert_array_equal(fast_ect_batched(nh, np.concatenate([batch, [3, 1, 0]]), 4, 5), out)
    assert (fast_ect_batched(nh, batch, 4, 1)[:, 0, :] == np.array([4, 0, 5, 0])[:, None]).all()


@pytest.mark.parametrize(
    "call,shape",
    [
        (lambda f: f(np.zeros((0, 3), F32), 4), (4, 3)),
        (lambda f: f(np.zeros((5, 0), F32), 4), (4, 0)),
    ],
    ids=["no-nodes", "no-directions"],
)
@pytest.mark.parametrize("fast_ect", SINGLE)
def test_empty_axes(fast_ect, call, shape):
    out = call(fast_ect)
    assert out.shape == shape and (out == 0).all()


@pytest.mark.parametrize("fast_ect_batched", BATCHED)
def test_empty_axes_batched(fast_ect_batched):
    out = fast_ect_batched(np.zeros((0, 3), F32), np.zeros(0, np.int64), 2, 4)
    assert out.shape == (2, 4, 3) and (out == 0).all()
    assert fast_ect_batched(np.zeros((5, 0), F32), np.zeros(5, np.int64), 2, 4).shape == (2, 4, 0)


@pytest.mark.parametrize(
    "args,message",
    [((0, 0), "dim_size must be >= 1"), ((0, 3), "dim_size must be >= 1"), ((2, 0), "resolution must be >= 1")],
)
@pytest.mark.parametrize("fast_ect_batched", BATCHED)
def test_check_order(fast_ect_batched, args, message):
    with pytest.raises(ValueError) as info:
        fast_ect_batched(np.zeros((2, 2), F32), np.array([5, -1]), *args)
    assert str(info.value) == message


@pytest.mark.parametrize("n_dirs", [0, 1, 3])
def test_short_batch_fails_sequentially_even_without_directions(n_dirs):
    with pytest.raises(internal_failure_type(), match="out of bounds"):
        kelvano.compute_fast_ect_batched(np.zeros((3, n_dirs), F32), np.zeros(2, np.int64), 1, 4)


def test_short_batch_fails_in_parallel_only_when_an_item_runs():
    with pytest.raises(internal_failure_type(), match="out of bounds"):
        kelvano.compute_fast_ect_batched_parallel(np.zeros((3, 2), F32), np.zeros(2, np.int64), 1, 4)
    out = kelvano.compute_fast_ect_batched_parallel(np.zeros((3, 0), F32), np.zeros(2, np.int64), 1, 4)
    assert out.shape == (1, 4, 0)


@pytest.mark.parametrize("fast_ect", SINGLE)
@pytest.mark.parametrize("n_dirs", [1, 3])
def test_a_result_too_large_for_memory_addresses_is_an_internal_failure(fast_ect, n_dirs):
    with pytest.raises(internal_failure_type(), match="capacity overflow"):
        fast_ect(np.zeros((2, n_dirs), F32), 2**62)
