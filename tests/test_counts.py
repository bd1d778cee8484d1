"""The hard-threshold counts, sequential and parallel."""
import subprocess

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import kelvano
from conftest import assert_same_bits, internal_failure_type
from float32_strategies import HUGE, float32_values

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
    """Counts per cell, then running sums in float64 (exact while no count passes 2^24)."""
    n, d = nh.shape
    cells = (batch[:n, None] * resolution + buckets(nh, resolution)) * d + np.arange(d)
    counts = np.bincount(cells.ravel(), minlength=dim_size * resolution * d)
    return counts.reshape(dim_size, resolution, d).cumsum(axis=1)


# Mostly heights in and around [-1, 1], with cell boundaries, NaN, infinities and huge values.
heights = float32_values(-1.25, 1.25, [-1.0, -0.5, 0.0, -0.0, 0.5, 1.0, np.nan, np.inf, -np.inf, HUGE, -HUGE])
height_matrices = hnp.arrays(F32, hnp.array_shapes(min_dims=2, max_dims=2, min_side=0, max_side=12), elements=heights)


@settings(max_examples=60, deadline=None)
@given(nh=height_matrices, resolution=st.integers(1, 9) | st.sampled_from([16, 100, 1000]))
def test_counts_follow_the_bucket_rule_and_the_parallel_twin_has_the_same_bits(nh, resolution):
    out = kelvano.compute_fast_ect(nh, resolution)
    np.testing.assert_array_equal(out, counts_reference(nh, np.zeros(len(nh), np.intp), 1, resolution)[0])
    assert (out[-1] == len(nh)).all()
    assert (np.diff(out, axis=0) >= 0).all()
    assert_same_bits(kelvano.compute_fast_ect_parallel(nh, resolution), out)
    assert_same_bits(kelvano.compute_fast_ect(np.asfortranarray(nh), resolution), out)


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
    assert_same_bits(kelvano.compute_fast_ect_batched(np.asfortranarray(nh), batch, dim_size, resolution), out)


# Every way of counting: rows of fewer and of more than 8 directions (bucket codes, or a gather
# and scatter per vector of directions), Fortran order (direction by direction), rows longer than
# a chunk of codes, the parallel twins' tiles of several node ranges and of several direction
# ranges, and graph indices in order or shuffled (tiles hold the counts of the graphs they meet).
@pytest.mark.parametrize("shape,resolution", [((40, 5), 9), ((3, 2100), 16), ((50000, 48), 100), ((700, 3000), 7)])
@pytest.mark.parametrize("order", ["C", "F"])
def test_every_counting_path_follows_the_bucket_rule(rng, shape, resolution, order):
    nh = rng.uniform(-1.2, 1.2, size=shape).astype(F32)
    nh.flat[:: 97] = np.nan
    nh.flat[5:: 101] = -1.0 + F32(2 / resolution) * rng.integers(0, resolution + 1, size=nh.flat[5::101].shape)
    nh = np.asarray(nh, order=order)
    out = kelvano.compute_fast_ect(nh, resolution)
    np.testing.assert_array_equal(out, counts_reference(nh, np.zeros(len(nh), np.intp), 1, resolution)[0])
    assert_same_bits(kelvano.compute_fast_ect_parallel(nh, resolution), out)
    for batch in (np.repeat(np.arange(7), -(-len(nh) // 7))[: len(nh)], rng.integers(0, 7, size=len(nh))):
        out = kelvano.compute_fast_ect_batched(nh, batch, 8, resolution)
        np.testing.assert_array_equal(out, counts_reference(nh, batch, 8, resolution))
        assert_same_bits(kelvano.compute_fast_ect_batched_parallel(nh, batch, 8, resolution), out)


# Past 2^24 buckets are not floats any more and take the rule height by height.
@pytest.mark.parametrize("fast_ect", SINGLE)
def test_a_resolution_past_2_to_the_24(fast_ect):
    resolution = 2**24 + 1
    nh = np.array([[-1.0], [1.0], [0.0], [-0.5], [np.nan], [0.9999999], [-0.9999999], [2.0], [-2.0]], F32)
    out = fast_ect(nh, resolution)
    np.testing.assert_array_equal(out, counts_reference(nh, np.zeros(len(nh), np.intp), 1, resolution)[0])


# 2^24 + 2 nodes in the first cell and 5 more in the last, at R = 4: the first cell holds 2^24 as
# float32 additions of 1.0 would, and the last sum 2^24 + 5 rounds to the even 2^24 + 4. The
# parallel twins add the counts of tiles that each stay below 2^24.
@pytest.mark.parametrize(
    "first_direction",
    [lambda nh, f=f: f(nh, 4)[:, 0] for f in SINGLE]
    + [lambda nh, f=f: f(nh, np.zeros(len(nh), np.int64), 1, 4)[0, :, 0] for f in BATCHED],
    ids=["single", "single-parallel", "batched", "batched-parallel"],
)
def test_counts_past_2_to_the_24_are_those_of_float32_additions(first_direction):
    nh = np.full((2**24 + 7, 1), -1.0, F32)
    nh[-5:] = 0.5
    assert first_direction(nh).tolist() == [2.0**24, 2.0**24, 2.0**24, 2.0**24 + 4]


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


def test_vector_counting_means_the_same_on_every_target(native_program):
    result = subprocess.run([str(native_program("count_targets"))], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    assert "checked baseline" in result.stdout
