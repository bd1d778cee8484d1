"""SECT and pairwise distances between transforms."""
import numpy as np
import pytest
from scipy.spatial.distance import cdist

import kelvano
from kelvano_shapes import ect_distances, sect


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


def test_distances_refuse_transforms_of_different_sizes():
    with pytest.raises(ValueError, match="A and B hold transforms of different sizes: 6 and 8 values"):
        ect_distances(np.zeros((2, 3, 2)), np.zeros((2, 8)))
    with pytest.raises(ValueError, match="A must hold at least one transform"):
        ect_distances(np.zeros((0, 4)))
