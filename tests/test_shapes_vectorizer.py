"""ECTVectorizer: values against a float64 reference, batching, fitting, the scikit-learn API."""
import pickle
import subprocess
import sys
import warnings

import networkx as nx
import numpy as np
import pytest
import sklearn.utils.estimator_checks as checks
import trimesh
from sklearn.base import clone
from sklearn.exceptions import NotFittedError

import kelvano
from kelvano_shapes.vectorizer import KINDS
from kelvano_shapes import ECTVectorizer, OutOfRangeWarning, as_shape, sect
from shapes_reference import exact_ect, smooth_ect


def mixed_shapes(rng):
    """One shape of every accepted kind, in 3-D, of odd sizes, one of them empty."""
    cloud = rng.uniform(-1, 1, (7, 3))
    path_points = rng.uniform(-1, 1, (5, 3))
    path = (path_points, np.array([[0, 1, 2, 3], [1, 2, 3, 4]]))
    triangle = (rng.uniform(-1, 1, (3, 3)), np.array([[0, 1, 0], [1, 2, 2]]), np.array([[0], [1], [2]]))
    mesh = trimesh.creation.icosphere(subdivisions=0, radius=0.7)
    graph = nx.random_geometric_graph(9, 0.6, dim=3, seed=1)
    return [cloud, path, triangle, mesh, graph, np.empty((0, 3))]


def reference(vectorizer, shapes, formula):
    rows = []
    for shape in map(as_shape, shapes):
        points = shape.points.astype(np.float64)
        if vectorizer.centre and len(points):
            points = points - points.mean(axis=0)
        args = (points, shape.edges, shape.faces, vectorizer.directions_, vectorizer.thresholds_)
        rows.append((formula(*args, vectorizer.scale) if formula is smooth_ect else formula(*args)).ravel())
    return np.array(rows)


@pytest.mark.parametrize("centre", [True, False])
def test_smooth_transform_of_every_kind_of_shape_matches_the_reference(centre):
    shapes = mixed_shapes(np.random.default_rng(0))
    vectorizer = ECTVectorizer(n_directions=5, resolution=7, scale=20.0, centre=centre).fit(shapes)
    features = vectorizer.transform(shapes)
    assert features.shape == (6, 35) and features.dtype == np.float32
    np.testing.assert_allclose(features, reference(vectorizer, shapes, smooth_ect), rtol=1e-4, atol=2e-4)


def test_exact_transform_counts_and_the_top_row_is_the_euler_characteristic():
    shapes = mixed_shapes(np.random.default_rng(1))
    vectorizer = ECTVectorizer(kind="exact", n_directions=6, resolution=9).fit(shapes)
    features = vectorizer.transform(shapes)
    np.testing.assert_array_equal(features, reference(vectorizer, shapes, exact_ect))
    # "auto" puts the top threshold above every training node: the whole shape is counted.
    euler = [len(s.points) - s.edges.shape[1] + s.faces.shape[1] for s in map(as_shape, shapes)]
    np.testing.assert_array_equal(features.reshape(6, 9, 6)[:, -1], np.repeat(euler, 6).reshape(6, 6))


def test_sect_kind_is_the_sect_of_the_exact_counts():
    shapes = mixed_shapes(np.random.default_rng(2))
    exact = ECTVectorizer(kind="exact", n_directions=4, resolution=8).fit(shapes)
    smooth = clone(exact).set_params(kind="sect").fit(shapes)
    expected = sect(exact.transform(shapes).reshape(6, 8, 4), exact.thresholds_).reshape(6, -1)
    np.testing.assert_allclose(smooth.transform(shapes), expected, rtol=1e-6, atol=1e-6)


def test_a_stack_of_clouds_equals_the_list_of_its_clouds():
    clouds = np.random.default_rng(3).normal(size=(11, 13, 2)).astype(np.float32)
    vectorizer = ECTVectorizer(directions="2d", n_directions=8, resolution=6).fit(clouds)
    np.testing.assert_array_equal(vectorizer.transform(clouds), vectorizer.transform(list(clouds)))


def test_each_row_depends_on_its_own_shape_only():
    # What scikit-learn's subset and sample-order invariance checks test, on shapes.
    shapes = mixed_shapes(np.random.default_rng(4))
    vectorizer = ECTVectorizer(n_directions=4, resolution=5).fit(shapes)
    whole = vectorizer.transform(shapes)
    order = [4, 0, 5, 2, 1, 3]
    np.testing.assert_array_equal(vectorizer.transform([shapes[k] for k in order]), whole[order])
    np.testing.assert_array_equal(vectorizer.transform(shapes[2:4]), whole[2:4])


@pytest.mark.parametrize(
    "params, expected",
    [
        ({"directions": "uniform", "n_directions": 7, "seed": 3}, kelvano.generate_uniform_directions(7, 3, 3)),
        ({"directions": "multiview", "n_directions": 9}, kelvano.generate_multiview_directions(9, 3)),
        ({"directions": np.eye(3)}, np.eye(3, dtype=np.float32)),
    ],
)
def test_directions_come_from_a_generator_or_the_given_array(params, expected):
    vectorizer = ECTVectorizer(resolution=4, **params).fit([np.ones((2, 3))])
    np.testing.assert_array_equal(vectorizer.directions_, expected)


def test_radius_is_learned_from_the_training_shapes_or_given():
    shapes = [np.array([[0.0, 0.0], [2.0, 0.0]]), np.array([[5.0, 5.0], [5.0, 6.0]])]
    auto = ECTVectorizer(directions="2d", resolution=5).fit(shapes)
    assert auto.radius_ == pytest.approx(1.1 * 1.0)  # farthest node from its centroid: 1.0
    np.testing.assert_array_equal(auto.thresholds_, kelvano.generate_lin(1.1, 5))
    uncentred = ECTVectorizer(directions="2d", centre=False).fit(shapes)
    assert uncentred.radius_ == pytest.approx(1.1 * np.hypot(5, 6))
    assert ECTVectorizer(radius=3).fit(shapes).radius_ == 3.0


@pytest.mark.parametrize(
    "params, message",
    [
        ({"kind": "fast"}, "kind must be one of 'smooth', 'exact', 'sect', got 'fast'"),
        ({"resolution": 0}, "resolution must be an integer >= 1, got 0"),
        ({"n_directions": 2.5}, "n_directions must be an integer >= 1, got 2.5"),
        ({"radius": -1.0}, "radius must be a positive finite number or 'auto', got -1.0"),
        ({"radius": np.inf}, "radius must be a positive finite number or 'auto', got inf"),
        ({"out_of_range": "clip"}, "out_of_range must be one of 'warn', 'ignore', 'raise', got 'clip'"),
        ({"verbose": -1}, "verbose must be an integer >= 0, got -1"),
        ({"scale": 0}, "scale must be a positive number, got 0"),
        ({"directions": "sphere"}, "directions must be one of 'uniform', 'multiview', '2d' or an array, got 'sphere'"),
        ({"directions": "2d"}, "'2d' directions have dimension 2, but the shapes have 3 coordinates"),
        ({"directions": np.ones((2, 4))}, "directions must have one row per coordinate (3) and one column per direction, got shape (2, 4)"),
        ({"directions": np.ones((3, 0))}, "directions must hold at least one direction (column), got shape (3, 0)"),
        ({"directions": np.full((3, 2), np.nan)}, "Input directions contains NaN."),
        # The thresholds k * 2 * radius / (resolution - 1) - radius are float32.
        ({"radius": 2e38, "resolution": 3}, "radius 2e+38 is too large for float32 thresholds: they are computed as k * 2 * radius / (resolution - 1) - radius in float32, so 2 * radius * 2 must stay below 3.4e38"),
    ],
)
def test_bad_parameters_are_refused_in_fit(params, message):
    with pytest.raises(ValueError) as error:
        ECTVectorizer(**params).fit([np.zeros((4, 3))])
    assert str(error.value) == message


@pytest.mark.parametrize(
    "shapes, error, message",
    [
        ([], ValueError, "expected at least one shape, got none"),
        ([np.zeros((3, 2)), np.zeros((2, 3))], ValueError, "the shapes have different numbers of coordinates: [2, 3]"),
        ([np.zeros(3)], ValueError, "every shape's points must be a 2-D array, one row per point"),
        ([(np.zeros((3, 2)), np.array([[0], [3]]))], ValueError, "edges index a point outside 0 .. 2"),
        ([(np.zeros((3, 2)), np.array([[0, 1]]))], ValueError, "edges must be an integer array of shape (2, K), one column per edge, got int64 of shape (1, 2); edges one per row need transposing: pass edges.T"),
        (["mesh.off"], TypeError, "a shape cannot be a path ('mesh.off'): load it with load_mesh first"),
        (np.zeros((3, 2)), ValueError, "every shape's points must be a 2-D array, one row per point"),
        ([np.zeros((3, 0))], ValueError, "the shapes' points have no coordinates: their arrays have 0 columns"),
        (np.zeros((2, 3, 0)), ValueError, "the shapes' points have no coordinates: their arrays have 0 columns"),
        # Coordinates are checked as scikit-learn's check_array checks a feature matrix, with its words.
        ([np.ones((2, 3)), np.array([[0.0, np.nan, 0.0]])], ValueError, "Input contains NaN."),
        ([(np.array([[0.0, 0.0], [np.inf, 1.0]]), np.array([[0], [1]]))], ValueError, "Input contains infinity or a value too large for dtype('float32')."),
        ([np.array([[1e39, 0.0, 0.0]])], ValueError, "Input contains infinity or a value too large for dtype('float32')."),
        (np.full((2, 3, 3), -np.inf), ValueError, "Input contains infinity or a value too large for dtype('float32')."),
    ],
)
def test_bad_shapes_are_refused(shapes, error, message):
    with pytest.raises(error) as raised:
        ECTVectorizer().fit(shapes)
    assert str(raised.value) == message


def test_transform_checks_coordinates_as_fit_does():
    vectorizer = ECTVectorizer(n_directions=2, resolution=3).fit([np.ones((2, 3))])
    with pytest.raises(ValueError) as raised:
        vectorizer.transform([np.ones((2, 3)), np.array([[np.nan, 0.0, 0.0]])])
    assert str(raised.value) == "Input contains NaN."


def test_coordinates_near_float32s_limit_do_not_overflow_the_radius():
    # Squares of 2e19 overflow float32; the radius, thresholds and counts must not. Scaling by a
    # power of two is exact for every step, so the counts equal those of the small shape.
    shape = np.random.default_rng(6).uniform(-1, 1, (9, 3)).astype(np.float32)
    big = shape * np.float32(2.0**64)  # about 1.8e19
    small, large = (ECTVectorizer(kind="exact", n_directions=5, resolution=7) for _ in range(2))
    np.testing.assert_array_equal(large.fit_transform([big]), small.fit_transform([shape]))
    assert large.radius_ == small.radius_ * 2.0**64
    # Beyond what float32 thresholds can hold, fit says so instead of giving NaN features.
    with pytest.raises(ValueError, match=r"^radius 4\.66\d+e\+38 is too large for float32 thresholds"):
        ECTVectorizer(centre=False).fit([np.array([[3e38, 3e38, 0.0]])])


SQUARE = np.array([[-1, -1], [1, -1], [1, 1], [-1, 1]], np.float32)
# Fitted on SQUARE (farthest node sqrt(2) from the centroid), along the axes: heights are coordinates.
OUT_OF_RANGE_RADIUS = "1.55563"


def out_of_range_message(count, total, shapes, worst, height, times):
    return (
        f"{count} of {total} shapes reach beyond the radius {OUT_OF_RANGE_RADIUS} set in fit: shapes {shapes}; shape "
        f"{worst} reaches height {height} ({times} times the radius). Their transforms are clipped: heights above "
        f"{OUT_OF_RANGE_RADIUS} are never counted, those below -{OUT_OF_RANGE_RADIUS} count at every threshold. "
        "Refit on shapes like these or with a larger radius, or pass out_of_range='ignore' to clip silently"
    )


@pytest.mark.parametrize(
    "shapes, message",
    [
        # Shape 3, centred, lies from -4 to 2 along x: it reaches furthest, downward.
        ([SQUARE, np.empty((0, 2)), 2 * SQUARE, np.array([[-5, 0], [1, 0], [1, 0]])], out_of_range_message(2, 4, "2, 3", 3, -4, "2.57")),
        ([SQUARE] + [2 * SQUARE] * 7, out_of_range_message(7, 8, "1, 2, 3, 4, 5 and 2 more", 1, 2, "1.29")),
    ],
)
def test_shapes_beyond_the_fitted_radius_warn_or_raise_as_asked(shapes, message):
    vectorizer = ECTVectorizer(directions=np.eye(2), resolution=5, kind="exact").fit([SQUARE])
    with pytest.warns(OutOfRangeWarning) as caught:
        features = vectorizer.transform(shapes)
    assert [str(w.message) for w in caught] == [message]
    assert caught[0].filename == __file__  # the warning points at the caller
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        np.testing.assert_array_equal(vectorizer.set_params(out_of_range="ignore").transform(shapes), features)
    with pytest.raises(ValueError) as raised:
        vectorizer.set_params(out_of_range="raise").transform(shapes)
    assert str(raised.value) == message


@pytest.mark.parametrize("kind", KINDS)
def test_training_shapes_are_within_the_learned_radius(kind):
    shapes = mixed_shapes(np.random.default_rng(7))
    with warnings.catch_warnings():
        warnings.simplefilter("error", OutOfRangeWarning)
        ECTVectorizer(kind=kind, n_directions=16, resolution=5).fit_transform(shapes)


@pytest.mark.parametrize("kind", KINDS)
def test_verbose_transform_shows_progress_and_gives_the_same_bits(kind, capsys):
    # More shapes than progress steps, so that parts hold one or two shapes, meshes and empty ones among them.
    shapes = mixed_shapes(np.random.default_rng(8)) * 27
    quiet = ECTVectorizer(kind=kind, n_directions=5, resolution=6).fit(shapes)
    expected = quiet.transform(shapes)
    capsys.readouterr()
    features = clone(quiet).set_params(verbose=1).fit(shapes).transform(shapes)
    np.testing.assert_array_equal(features, expected)
    progress = capsys.readouterr().err
    assert "ECTVectorizer: 100%" in progress and "162/162" in progress


def test_tqdm_is_imported_only_for_a_verbose_transform():
    code = (
        "import sys, numpy as np; from kelvano_shapes import ECTVectorizer; "
        "ECTVectorizer(n_directions=2, resolution=2).fit_transform([np.eye(2)]); print('tqdm' in sys.modules)"
    )
    done = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=120)
    assert done.stdout.split() == ["False"], done.stderr


def test_shapes_without_points_transform_to_zeros():
    vectorizer = ECTVectorizer(n_directions=2, resolution=3).fit([np.ones((2, 3))])
    np.testing.assert_array_equal(vectorizer.transform([np.empty((0, 3)), np.empty((0, 0))]), np.zeros((2, 6)))
    with pytest.raises(ValueError, match="the training shapes have no points"):
        ECTVectorizer().fit([np.empty((0, 3))])


def test_transform_needs_a_fit_on_shapes_of_the_same_dimension():
    with pytest.raises(NotFittedError):
        ECTVectorizer().transform([np.zeros((2, 2))])
    vectorizer = ECTVectorizer().fit([np.zeros((2, 2))])
    with pytest.raises(ValueError, match="the shapes have 3 coordinates, but the vectorizer was fitted on 2"):
        vectorizer.transform([np.zeros((2, 3))])


def test_fitted_vectorizer_pickles_clones_and_names_its_columns():
    shapes = mixed_shapes(np.random.default_rng(5))
    vectorizer = ECTVectorizer(n_directions=3, resolution=4).fit(shapes)
    before = dict(vectorizer.get_params())
    features = vectorizer.transform(shapes)
    assert vectorizer.get_params() == before  # nothing of fit or transform leaks into the parameters
    np.testing.assert_array_equal(pickle.loads(pickle.dumps(vectorizer)).transform(shapes), features)
    again = clone(vectorizer).fit(shapes)
    np.testing.assert_array_equal(again.fit(shapes).transform(shapes), features)  # fitting twice changes nothing
    names = vectorizer.get_feature_names_out()
    assert list(names[:5]) == ["ect_t0_d0", "ect_t0_d1", "ect_t0_d2", "ect_t1_d0", "ect_t1_d1"]
    assert len(names) == features.shape[1]


def test_set_output_gives_a_named_data_frame():
    pandas = pytest.importorskip("pandas")
    vectorizer = ECTVectorizer(n_directions=2, resolution=3).set_output(transform="pandas")
    frame = vectorizer.fit_transform([np.eye(3), np.ones((2, 3))])
    assert isinstance(frame, pandas.DataFrame)
    assert list(frame.columns) == list(vectorizer.get_feature_names_out())


# scikit-learn's checks that fit on a 2-D feature matrix do not apply: a vectorizer of shapes
# reads each row of such a matrix as a shape, and a 1-D row is not one. Their properties that
# matter here (idempotent fit, pickling, subset and order invariance, parameters left alone) are
# tested above on shapes. check_param_validation needs scikit-learn's private constraint tables.
API_CHECKS = [
    "check_estimator_cloneable",
    "check_estimator_repr",
    "check_no_attributes_set_in_init",
    "check_get_params_invariance",
    "check_set_params",
    "check_parameters_default_constructible",
    "check_mixin_order",
    "check_valid_tag_types",
    "check_estimator_tags_renamed",
    "check_do_not_raise_errors_in_init_or_set_params",
    "check_transformers_unfitted",
    "check_estimators_unfitted",
    "check_get_feature_names_out_error",
    "check_set_output_transform",
]


@pytest.mark.parametrize("check", API_CHECKS)
def test_scikit_learn_checks_that_apply_to_shape_input(check):
    getattr(checks, check)("ECTVectorizer", ECTVectorizer(n_directions=4, resolution=3))
