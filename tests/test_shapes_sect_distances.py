"""SECT, the counting transform's thresholds and pairwise distances between transforms."""
import math
import os

import joblib
import numpy as np
import pytest
from scipy.spatial.distance import cdist

import kelvano
import kelvano_shapes.distances
from kelvano_shapes import counting_thresholds, ect_distances, sect


def test_sect_integrates_the_centred_curve_over_the_grid():
    lin = kelvano.generate_lin(1.0, 5)  # spacing 0.5
    curve = np.array([0.0, 1.0, 2.0, 1.0, 1.0])  # mean 1
    expected = np.cumsum(curve - 1.0) * 0.5
    result = sect(np.stack([curve, 3 * curve], axis=1)[None], lin)
    assert result.shape == (1, 5, 2) and result.dtype == np.float64
    np.testing.assert_allclose(result[0, :, 0], expected, rtol=1e-6)
    np.testing.assert_allclose(result[0, :, 1], 3 * expected, rtol=1e-6)
    np.testing.assert_allclose(result[0, -1], 0.0, atol=1e-12)  # a centred curve integrates to zero
    np.testing.assert_allclose(sect(curve[:, None] + 7.0, lin), result[0, :, :1], rtol=1e-6)


@pytest.mark.parametrize(
    "ect, lin, message",
    [
        (np.zeros((4, 2)), np.linspace(-1, 1, 5), "ect must be (..., threshold, direction) with 5 thresholds, got shape (4, 2)"),
        (np.zeros((3, 2)), np.array([0.0, 0.1, 1.0]), "lin must be evenly spaced (kelvano.generate_lin gives such a grid)"),
    ],
)
def test_sect_refuses_mismatched_or_uneven_grids(ect, lin, message):
    with pytest.raises(ValueError) as error:
        sect(ect, lin)
    assert str(error.value) == message


@pytest.mark.parametrize("metric", ["euclidean", "sqeuclidean", "cityblock", "chebyshev", "cosine"])
@pytest.mark.parametrize("rows", [3, 150])  # one block, and blocks on several threads
def test_distances_match_cdist_on_flattened_transforms(metric, rows):
    rng = np.random.default_rng(rows)
    A, B = rng.normal(size=(rows, 6, 4)), rng.normal(size=(7, 24))
    np.testing.assert_allclose(ect_distances(A, B, metric), cdist(A.reshape(rows, -1), B, metric), rtol=1e-9, atol=1e-9)
    square = ect_distances(A, metric=metric)
    np.testing.assert_allclose(square, cdist(A.reshape(rows, -1), A.reshape(rows, -1), metric), rtol=1e-9, atol=1e-6)
    if metric.endswith("euclidean"):
        np.testing.assert_array_equal(np.diag(square), 0.0)  # not a rounding residue of the product


@pytest.mark.parametrize(
    "args, message",
    [
        ((np.zeros((2, 3, 2)), np.zeros((2, 8))), "A and B hold transforms of different sizes: 6 and 8 values"),
        ((np.zeros((0, 4)),), "A must hold at least one transform, got shape (0, 4)"),
        (([],), "A must hold at least one transform, got shape (0,)"),
        ((np.zeros((2, 4)), []), "B must hold at least one transform, got shape (0,)"),
        ((np.zeros((2, 4)), None, "cityblock", 0), "n_jobs must be None or a nonzero integer (-1: every CPU), got 0"),
        ((np.zeros((2, 4)), None, "cityblock", 1.5), "n_jobs must be None or a nonzero integer (-1: every CPU), got 1.5"),
    ],
)
def test_distances_refuse_bad_arguments(args, message):
    with pytest.raises(ValueError) as error:
        ect_distances(*args)
    assert str(error.value) == message


@pytest.mark.parametrize(
    "metric, scale",
    # Squares of the entries overflow (1e200) or vanish (1e-200, 2**-1000) in float64; the squared
    # distances themselves must be representable for sqeuclidean.
    [("euclidean", 1e200), ("euclidean", 1e-200), ("euclidean", 2.0**-1000), ("sqeuclidean", 1e150), ("sqeuclidean", 1e-150)],
)
def test_euclidean_distances_of_huge_and_tiny_transforms_neither_overflow_nor_vanish(metric, scale):
    rng = np.random.default_rng(9)
    A, B = rng.normal(size=(4, 6)) * scale, rng.normal(size=(3, 6)) * scale
    power = 2 if metric == "sqeuclidean" else 1
    for B_or_none, right in ((B, B), (None, A)):
        expected = [[math.dist(a, b) ** power for b in right] for a in A]  # Python's is overflow-safe
        np.testing.assert_allclose(ect_distances(A, B_or_none, metric), expected, rtol=1e-7)


@pytest.mark.parametrize(
    "n_jobs, context, workers",
    [
        (None, None, 1),  # scikit-learn's meaning: one thread unless a joblib context says more
        (None, 2, 2),
        (1, 2, 1),
        (2, None, 2),
        (-1, None, os.cpu_count()),
        (-2, None, max(os.cpu_count() - 1, 1)),
    ],
)
def test_n_jobs_has_scikit_learns_meaning(monkeypatch, n_jobs, context, workers):
    pools = []

    class Recorded(kelvano_shapes.distances.ThreadPoolExecutor):
        def __init__(self, max_workers):
            pools.append(max_workers)
            super().__init__(max_workers)

    monkeypatch.setattr(kelvano_shapes.distances, "ThreadPoolExecutor", Recorded)
    A = np.random.default_rng(10).normal(size=(150, 5))  # three blocks of rows
    with joblib.parallel_config(n_jobs=context):
        distances = ect_distances(A, metric="cityblock", n_jobs=n_jobs)
    np.testing.assert_allclose(distances, cdist(A, A, "cityblock"), rtol=1e-12)
    assert pools == ([] if workers == 1 else [workers])


@pytest.mark.parametrize("resolution", [1, 2, 3, 4, 5, 7, 64, 100, 1000, 4097, 65537])
def test_counting_thresholds_are_where_the_counting_transform_changes_row(resolution):
    t = counting_thresholds(resolution)
    assert t.dtype == np.float32 and t.shape == (resolution,)
    nominal = -1 + 2 * np.arange(1, resolution + 1) / resolution
    np.testing.assert_allclose(t, nominal, rtol=0, atol=2.0**-22)
    # For every row: a height at its threshold and one just below it, and heights clamped from
    # beyond [-1, 1]. Row k counts those below t[k]; the last row counts them all.
    below = np.nextafter(t[:-1], np.float32(-np.inf))
    heights = np.concatenate([t[:-1], below, np.float32([-np.inf, -2, -1, 1, 2, np.inf])])
    counts = kelvano.compute_fast_ect(heights[:, None], resolution)[:, 0]
    expected = np.searchsorted(np.sort(heights), t[:-1], side="left")  # how many lie below t[k]
    np.testing.assert_array_equal(counts, np.append(expected, len(heights)))


def test_counting_thresholds_refuse_no_resolution():
    with pytest.raises(ValueError, match="^resolution must be at least 1, got 0$"):
        counting_thresholds(0)
