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

SHAPE_KINDS = [kind for kind in KINDS if kind != "ecc"]  # "ecc" takes images only
from kelvano_shapes import ECTVectorizer, Image, OutOfRangeWarning, Shape, as_shape, sect
import kelvano_shapes as ks
from kelvano_shapes import complex_ect, cubical_ect, image_ecc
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
        ({"kind": "fast"}, "kind must be one of 'smooth', 'exact', 'sect', 'ecc', got 'fast'"),
        ({"kind": "ecc", "radius": 1.0}, "kind='ecc' learns its thresholds from the training intensities: radius must be 'auto', got 1.0"),
        ({"kind": "ecc"}, "kind='ecc' is the Euler characteristic curve of images by intensity: it takes images (input='images'), not shapes"),
        ({"input": "volumes"}, "input must be one of 'auto', 'shapes', 'images', got 'volumes'"),
        ({"construction": "corners"}, "construction must be one of 'top', 'vertex', got 'corners'"),
        ({"weighted": 1}, "weighted must be True or False, got 1"),
        ({"dtype": "U4"}, "dtype must be a NumPy integer or floating type, got 'U4'"),
        ({"dtype": "bogus"}, "dtype must be a NumPy integer or floating type, got 'bogus'"),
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


@pytest.mark.parametrize("kind", SHAPE_KINDS)
def test_training_shapes_are_within_the_learned_radius(kind):
    shapes = mixed_shapes(np.random.default_rng(7))
    with warnings.catch_warnings():
        warnings.simplefilter("error", OutOfRangeWarning)
        ECTVectorizer(kind=kind, n_directions=16, resolution=5).fit_transform(shapes)


@pytest.mark.parametrize("kind", SHAPE_KINDS)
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


# Images and volumes: the vectorizer's numbers against kelvano_shapes' own sequential functions.


def blobs(rng, count, shape, dtype=np.float32):
    """`count` images of `shape` with about half their pixels zero and the rest grey levels
    in 1 .. 9 (small odd sizes, so that every case is quick)."""
    values = rng.integers(1, 10, (count, *shape)) * (rng.random((count, *shape)) < 0.5)
    return values.astype(dtype)


def expected_images(vectorizer, images, **options):
    """What the vectorizer must give for images of one shape: `cubical_ect` (sequential) on the
    fitted directions and thresholds, one flattened row per image."""
    ect = cubical_ect(images, vectorizer.directions_, vectorizer.thresholds_, **options)
    return ect.reshape(len(images), -1).astype(np.float32)


@pytest.mark.parametrize("construction", ["top", "vertex"])
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize(
    "shape, dtype",
    [((5, 7), np.uint8), ((5, 7), np.float64), ((3, 4, 5), np.bool_), ((3, 4, 5), np.uint16), ((1, 6), np.float32)],
)
def test_images_transform_as_cubical_ect_in_every_form(shape, dtype, construction, weighted):
    images = blobs(np.random.default_rng(10), 6, shape, dtype)
    vectorizer = ECTVectorizer(
        input="images", kind="exact", n_directions=7, resolution=9, construction=construction, weighted=weighted
    )
    features = vectorizer.fit_transform(images)
    assert features.dtype == np.float32 and features.shape == (6, 63)
    np.testing.assert_array_equal(features, expected_images(vectorizer, images, construction=construction, weighted=weighted))
    as_images = [Image(x.astype(np.float32), None) for x in images]  # what load_image gives
    for same in (list(images), as_images):
        np.testing.assert_array_equal(vectorizer.transform(same), features)


def test_other_pixel_types_are_read_as_float64():
    images = blobs(np.random.default_rng(11), 4, (4, 5), np.int64)
    vectorizer = ECTVectorizer(input="images", kind="exact", n_directions=3, resolution=5, weighted=True)
    np.testing.assert_array_equal(
        vectorizer.fit_transform(images), expected_images(vectorizer, images.astype(np.float64), weighted=True)
    )


def test_images_of_several_sizes_keep_their_order():
    rng = np.random.default_rng(12)
    small, large = blobs(rng, 4, (4, 4)), blobs(rng, 3, (6, 5))
    images = [small[0], large[0], large[1], small[1], small[2], large[2], small[3]]
    vectorizer = ECTVectorizer(input="images", kind="exact", n_directions=5, resolution=6).fit(images)
    features = vectorizer.transform(images)
    expected = np.concatenate([expected_images(vectorizer, small), expected_images(vectorizer, large)])
    np.testing.assert_array_equal(features, expected[[0, 4, 5, 1, 2, 6, 3]])
    np.testing.assert_array_equal(vectorizer.transform(images[::-1]), features[::-1])


def test_sect_of_images_is_the_sect_of_their_counts():
    images = blobs(np.random.default_rng(13), 5, (3, 3, 4))
    exact = ECTVectorizer(input="images", kind="exact", n_directions=6, resolution=7).fit(images)
    smooth = clone(exact).set_params(kind="sect").fit(images)
    counts = cubical_ect(images, exact.directions_, exact.thresholds_)
    np.testing.assert_allclose(smooth.transform(images), sect(counts, exact.thresholds_).reshape(5, -1), rtol=1e-6, atol=1e-6)


@pytest.mark.parametrize("ndim", [2, 3])
def test_the_auto_radius_of_images_covers_every_pixel_corner(ndim):
    images = np.ones((1,) + (4,) * ndim, np.uint8)  # a full grid: its corners are the farthest vertices
    vectorizer = ECTVectorizer(input="images", kind="exact", n_directions=9, resolution=5)
    with warnings.catch_warnings():
        warnings.simplefilter("error", OutOfRangeWarning)
        features = vectorizer.fit_transform(images).reshape(5, 9)
    assert vectorizer.radius_ == pytest.approx(1.1 * np.sqrt(ndim) / 2)
    assert vectorizer.n_dims_ == ndim and vectorizer.directions_.shape == (ndim, 9)
    np.testing.assert_array_equal(features[-1], 1)  # the whole block at the top threshold
    np.testing.assert_array_equal(features[0], 0)  # nothing below -radius


@pytest.mark.parametrize("construction", ["top", "vertex"])
def test_intensity_curves_span_the_training_intensities(construction):
    rng = np.random.default_rng(14)
    images = [blobs(rng, 1, (5, 6), np.uint8)[0] * 20, blobs(rng, 1, (4, 4), np.uint8)[0] * 20]
    images[1][0, 0] = 200
    vectorizer = ECTVectorizer(input="images", kind="ecc", resolution=11, construction=construction).fit(images)
    np.testing.assert_array_equal(vectorizer.thresholds_, np.linspace(0, 200, 11, dtype=np.float32))
    assert vectorizer.directions_ is None and vectorizer.radius_ is None
    features = vectorizer.transform(images)
    expected = [image_ecc(x[None], vectorizer.thresholds_, construction=construction)[0] for x in images]
    np.testing.assert_array_equal(features, np.array(expected, np.float32))
    np.testing.assert_array_equal(features[:, -1], 1)  # the whole grid, a box, at the top intensity
    assert list(vectorizer.get_feature_names_out()) == [f"ecc_t{i}" for i in range(11)]


def test_intensity_thresholds_are_rounded_outward_to_float32():
    # 0.1 and 0.7 lie between float32 values: the thresholds must still reach them.
    images = np.array([[[0.1, 0.7]]])
    thresholds = ECTVectorizer(input="images", kind="ecc", resolution=4).fit(images).thresholds_
    assert thresholds[0] <= 0.1 < np.nextafter(thresholds[0], np.float32(1))
    assert thresholds[-1] >= 0.7 > np.nextafter(thresholds[-1], np.float32(0))
    with pytest.raises(ValueError) as raised:
        ECTVectorizer(input="images", kind="ecc").fit(np.array([[[0.0, np.inf]]]))
    assert str(raised.value) == "the training images' intensities must be finite to place the thresholds, but they span 0.0 .. inf"


def test_spacing_stretches_an_image_as_repeating_its_rows_would():
    # Two rows of pixels twice as tall as wide make the same 4 x 4 square as four rows of square
    # pixels: along the columns' axis their heights are the same floats, so are their curves.
    rows = blobs(np.random.default_rng(15), 1, (2, 4))[0]
    stretched = Image(rows, (2.0, 1.0))
    vectorizer = ECTVectorizer(input="images", kind="exact", directions=np.array([[0.0], [1.0]]), resolution=9)
    np.testing.assert_array_equal(
        vectorizer.fit_transform([stretched]), vectorizer.transform([np.repeat(rows, 2, axis=0)])
    )
    # The stretch is a scaling of the directions: spacing_k * max(n) / max(n_j spacing_j) = (2, 1).
    vectorizer = ECTVectorizer(input="images", kind="exact", n_directions=6, resolution=7).fit([rows])
    scaled = vectorizer.directions_ * np.array([[2.0], [1.0]], np.float32)
    expected = cubical_ect(rows[None], scaled, vectorizer.thresholds_).reshape(1, -1)
    np.testing.assert_array_equal(vectorizer.transform([stretched]), expected)
    # Square pixels of any size are no stretch at all.
    np.testing.assert_array_equal(vectorizer.transform([Image(rows, (0.3, 0.3))]), vectorizer.transform([rows]))


def test_volumes_from_files_transform_as_their_arrays(tmp_path):
    from kelvano_shapes import load_volume

    volumes = blobs(np.random.default_rng(16), 3, (3, 5, 4))
    for k, volume in enumerate(volumes):
        np.save(tmp_path / f"v{k}.npy", volume)
    loaded = [load_volume(tmp_path / f"v{k}.npy") for k in range(3)]
    vectorizer = ECTVectorizer(kind="exact", n_directions=5, resolution=6).fit(loaded)  # input="auto"
    assert vectorizer.input_ == "images" and vectorizer.n_dims_ == 3
    np.testing.assert_array_equal(vectorizer.transform(loaded), expected_images(vectorizer, volumes))


@pytest.mark.parametrize(
    "X, params, error, message",
    [
        (np.zeros((2, 3, 3, 3)), {}, ValueError, "a 4-d array is taken as a stack of volumes (N x n0 x n1 x n2) with input='images' only"),
        ([Image(np.ones((2, 2)), None)], {"input": "shapes"}, TypeError, "item 0 is an Image, which input='shapes' does not take: pass input='images' or 'auto'"),
        ([Image(np.ones((2, 2)), None), np.ones((2, 2))], {}, TypeError, "Image objects are mixed with other items, such as item 1: pass input='images' to read arrays as images too"),
        (np.zeros((2, 3)), {"input": "images"}, ValueError, "a stack of images must be N x n0 x n1 or N x n0 x n1 x n2, got shape (2, 3)"),
        ([np.ones((2, 2)), np.ones(3)], {"input": "images"}, ValueError, "image 1 has shape (3,): an image has 2 axes, a volume 3"),
        ([np.ones((2, 2)), np.ones((2, 2, 2))], {"input": "images"}, ValueError, "the images have different numbers of axes: [2, 3]"),
        ([np.ones((2, 2)), np.ones((0, 2))], {"input": "images"}, ValueError, "image 1 has shape (0, 2): an image has at least one pixel along each axis"),
        (np.ones((2, 0, 3)), {"input": "images"}, ValueError, "images must have at least one pixel along each axis, not shape (2, 0, 3)"),
        ([], {"input": "images"}, ValueError, "expected at least one image, got none"),
        (np.ones((0, 2, 2)), {"input": "images"}, ValueError, "expected at least one image, got none"),
        (["digit.png"], {"input": "images"}, TypeError, "an image cannot be a path ('digit.png'): load it with load_image or load_volume first"),
        ([np.ones((2, 2), complex)], {"input": "images"}, TypeError, "images must hold real numbers or booleans, not complex128"),
        ([Image(np.ones((2, 2)), (1.0, 0.0))], {}, ValueError, "an Image's spacing must be one positive finite size per axis of its pixels (2, 2), got (1.0, 0.0)"),
        ([Image(np.ones((2, 2)), (1.0,))], {}, ValueError, "an Image's spacing must be one positive finite size per axis of its pixels (2, 2), got (1.0,)"),
        (np.full((1, 2, 2), np.inf), {"input": "images", "kind": "exact", "weighted": True}, ValueError, "images must be finite when weighted, but images[0, 0, 0]=inf"),
    ],
)
def test_what_is_not_images_is_refused(X, params, error, message):
    with pytest.raises(error) as raised:
        ECTVectorizer(**{"kind": "exact", "n_directions": 2, "resolution": 3, **params}).fit_transform(X)
    assert str(raised.value) == message


def test_a_stack_of_clouds_stays_clouds_unless_images_are_asked_for():
    stack = np.random.default_rng(17).random((3, 4, 2)).astype(np.float32)  # 3 clouds, or 3 images
    clouds = ECTVectorizer(kind="exact", n_directions=4, resolution=5).fit(stack)
    assert clouds.input_ == "shapes" and clouds.n_dims_ == 2
    np.testing.assert_array_equal(clouds.transform(stack), clouds.transform(list(stack)))
    images = ECTVectorizer(kind="exact", n_directions=4, resolution=5, input="images").fit(stack)
    assert images.input_ == "images" and images.n_dims_ == 2
    np.testing.assert_array_equal(images.transform(stack), expected_images(images, stack))


@pytest.mark.parametrize(
    "fitted_on, X, message",
    [
        (np.ones((1, 3, 3)), [np.ones((4, 2))], "the vectorizer was fitted on images, but transform got shapes (see input)"),
        (np.ones((1, 3, 3)), np.ones((1, 3, 3, 3)), "the images have 3 axes, but the vectorizer was fitted on 2"),
    ],
)
def test_transform_takes_what_fit_took(fitted_on, X, message):
    vectorizer = ECTVectorizer(input="images", kind="exact", n_directions=2, resolution=3).fit(fitted_on)
    vectorizer.input = "auto" if isinstance(X, list) else "images"
    with pytest.raises(ValueError) as raised:
        vectorizer.transform(X)
    assert str(raised.value) == message


@pytest.mark.parametrize("construction", ["top", "vertex"])
def test_smooth_transform_of_images_is_the_smoothed_image_transform(construction):
    images = np.random.default_rng(4).random((3, 5, 6)) * (np.random.default_rng(5).random((3, 5, 6)) < 0.7)
    vectorizer = ECTVectorizer(input="images", n_directions=6, resolution=7, construction=construction, weighted=True)
    features = vectorizer.fit_transform(images)
    expected = ks.cubical_ect_forward(
        images, vectorizer.directions_, vectorizer.thresholds_, scale=vectorizer.scale, construction=construction,
        weighted=True,
    )
    assert features.dtype == np.float32
    np.testing.assert_array_equal(features, expected.reshape(3, -1))


def image_radius_message(count, total, images, worst, height, times):
    return (
        f"{count} of {total} images reach beyond the radius 0.25 set in fit: images {images}; image {worst} reaches "
        f"height {height} ({times} times the radius). Their transforms are clipped: heights above 0.25 are never "
        "counted, those below -0.25 count at every threshold. Refit on images like these or with a larger radius, "
        "or pass out_of_range='ignore' to clip silently"
    )


def test_images_reaching_beyond_a_given_radius_are_named_by_their_box():
    # Along the axes, a 4 x 4 grid's corners reach 0.5; a pixel at a corner reaches 0.5 too, a
    # central one 0.25 (its "top" corners lie at -0.25 .. 0.25).
    corner, centre, empty = np.zeros((3, 4, 4), np.uint8)
    corner[0, 3] = centre[1:3, 1:3] = 1
    vectorizer = ECTVectorizer(input="images", kind="exact", directions=np.eye(2), resolution=3, radius=0.25)
    vectorizer.fit([centre])
    with pytest.warns(OutOfRangeWarning) as caught:
        vectorizer.transform([centre, corner, empty, np.ones((1, 1))])
    assert [str(w.message) for w in caught] == [image_radius_message(2, 4, "1, 3", 1, 0.5, 2)]
    assert caught[0].filename == __file__
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        vectorizer.transform([centre, empty])  # within the radius, although the grid is not
    with pytest.raises(ValueError) as raised:
        vectorizer.set_params(out_of_range="raise").transform([corner])
    assert str(raised.value) == image_radius_message(1, 1, "0", 0, 0.5, 2)


def test_intensities_beyond_the_fitted_range_are_named():
    vectorizer = ECTVectorizer(input="images", kind="ecc", resolution=3, out_of_range="raise")
    vectorizer.fit([np.array([[0, 10], [5, 5]], np.uint8)])
    with pytest.raises(ValueError) as raised:
        vectorizer.transform([np.full((2, 2), 5.0), np.full((3, 1), 12.0), np.full((1, 1), -1.0)])
    assert str(raised.value) == (
        "2 of 3 images have intensities beyond the thresholds 0 .. 10 set in fit: images 1, 2; image 1 reaches 12. "
        "Their curves are clipped: intensities above 10 never count, those below 0 count at every threshold. Refit "
        "on images like these, or pass out_of_range='ignore' to clip silently"
    )


@pytest.mark.parametrize("kind", ["exact", "sect", "ecc"])
def test_verbose_transform_of_images_gives_the_same_bits(kind, capsys):
    rng = np.random.default_rng(18)
    images = list(blobs(rng, 150, (4, 5))) + list(blobs(rng, 60, (6, 3)))
    quiet = ECTVectorizer(input="images", kind=kind, n_directions=3, resolution=4).fit(images)
    expected = quiet.transform(images)
    capsys.readouterr()
    np.testing.assert_array_equal(clone(quiet).set_params(verbose=1).fit(images).transform(images), expected)
    progress = capsys.readouterr().err
    assert "ECTVectorizer: 100%" in progress and "210/210" in progress


@pytest.mark.parametrize("sizes", [[(5, 5)], [(5, 5), (4, 6)]], ids=["one size", "two sizes"])
@pytest.mark.parametrize(
    "params, dtype",
    [({}, np.int32), ({"weighted": True}, np.float64), ({"kind": "ecc"}, np.int32), ({"kind": "sect"}, np.float64)],
)
def test_features_are_converted_to_dtype_or_given_as_computed(params, dtype, sizes):
    # 20 images x 64 thresholds x 64 directions: more elements than one block of the in-place conversion.
    rng = np.random.default_rng(19)
    images = [image for shape in sizes for image in blobs(rng, 20 // len(sizes), shape)]
    vectorizer = ECTVectorizer(**{"input": "images", "kind": "exact", "resolution": 64, "dtype": dtype, **params})
    own = vectorizer.fit(images).transform(images)
    assert own.dtype == dtype
    for other in (np.float32, np.float64, np.int64):
        converted = vectorizer.set_params(dtype=other).transform(images)
        assert converted.dtype == other
        np.testing.assert_array_equal(converted, own.astype(other))


# Solids: shapes with tetrahedra are counted with them.

TETRAHEDRON = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], np.float32)
TETRAHEDRON_EDGES = np.array([[0, 0, 0, 1, 1, 2], [1, 2, 3, 2, 3, 3]])
TETRAHEDRON_FACES = np.array([[0, 0, 0, 1], [1, 1, 2, 2], [2, 3, 3, 3]])
SOLID = Shape(TETRAHEDRON, TETRAHEDRON_EDGES, TETRAHEDRON_FACES, np.array([[0], [1], [2], [3]]))


@pytest.mark.parametrize("kind", ["exact", "sect"])
def test_shapes_with_tetrahedra_count_them_as_complex_ect_does(kind):
    rng = np.random.default_rng(20)
    hollow = (TETRAHEDRON + 2, TETRAHEDRON_EDGES, TETRAHEDRON_FACES)
    two = (np.concatenate([TETRAHEDRON, TETRAHEDRON + 1]), np.hstack([TETRAHEDRON_EDGES, TETRAHEDRON_EDGES + 4]),
           np.hstack([TETRAHEDRON_FACES, TETRAHEDRON_FACES + 4]), np.array([[0, 4], [1, 5], [2, 6], [3, 7]]))
    shapes = [SOLID, rng.normal(size=(5, 3)), hollow, tuple(two), SOLID._replace(points=TETRAHEDRON * 3)]
    vectorizer = ECTVectorizer(kind=kind, n_directions=6, resolution=8).fit(shapes)
    features = vectorizer.transform(shapes)
    rows = []
    for shape in map(as_shape, shapes):
        points = shape.points - shape.points.mean(axis=0)
        nh = kelvano.compute_node_heights(points, vectorizer.directions_)
        cells = {1: shape.edges, 2: shape.faces, 3: shape.tetrahedra}
        rows.append(complex_ect(nh, vectorizer.thresholds_, cells)[0])
    counts = np.array(rows)
    expected = sect(counts, vectorizer.thresholds_) if kind == "sect" else counts
    np.testing.assert_allclose(features, expected.reshape(5, -1), rtol=1e-6, atol=1e-6)
    if kind == "exact":  # at the top threshold: solids 1, the points 5, the hollow surface 2
        np.testing.assert_array_equal(features.reshape(5, 8, 6)[:, -1, 0], [1, 5, 2, 2, 1])
        verbose = clone(vectorizer).set_params(verbose=1).fit(shapes).transform(shapes * 30)
        np.testing.assert_array_equal(verbose, np.tile(features, (30, 1)))


def test_smooth_transform_of_solids_counts_their_tetrahedra():
    """At a sharp scale, above every vertex: a solid tetrahedron is one piece, its surface two."""
    vectorizer = ECTVectorizer(n_directions=4, resolution=6, scale=1e6).fit([SOLID])
    features = vectorizer.transform([SOLID, SOLID[:3]]).reshape(2, 6, 4)
    np.testing.assert_array_equal(features[:, -1], [[1] * 4, [2] * 4])


