"""A scikit-learn transformer from shapes, images and volumes to Euler characteristic transforms."""
import contextlib
import math
import numbers
import os
import types
import typing
import warnings

import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.utils import assert_all_finite
from sklearn.utils.validation import check_is_fitted

from kelvano_shapes import _backend
from kelvano_shapes.complexes import Construction, _spacing_factors
from kelvano_shapes.image_io import Image
from kelvano_shapes.io import Shape, as_shape
from kelvano_shapes.transforms import sect

KINDS = ("smooth", "exact", "sect", "ecc")
INPUTS = ("auto", "shapes", "images")
CONSTRUCTIONS = typing.get_args(Construction)
OUT_OF_RANGE = ("warn", "ignore", "raise")
# The pixel types that the native image functions take as they are; other numbers become float64.
PIXEL_TYPES = tuple(map(np.dtype, (np.bool_, np.uint8, np.uint16, np.float32, np.float64)))
# The direction generators that need no parameter beyond a count.
GENERATORS = tuple(kind for kind in _backend.DIRECTION_KINDS if kind != "spherical_grid")

# "auto" places the top threshold this far past the farthest training node, so that the last
# rows count whole shapes (with the smoothed step too, for a sharp enough scale).
AUTO_RADIUS_MARGIN = 1.1

# A verbose transform computes its shapes in at most this many native calls, one step of the
# progress bar each: fine enough for a smooth bar, few enough that each call keeps the pool busy.
PROGRESS_STEPS = 100
# Shapes that an out-of-range message names one by one.
LISTED_SHAPES = 5
# Elements converted at a time to the features' type (see _converted): a block and its copy stay
# in the cache.
CONVERSION_BLOCK = 1 << 16


class OutOfRangeWarning(UserWarning):
    """`ECTVectorizer.transform` met shapes with heights beyond the radius set in `fit`: their
    transforms no longer tell where those parts lie."""


class ECTVectorizer(TransformerMixin, BaseEstimator):
    """Euler characteristic transforms of shapes, images or volumes as rows of a feature matrix.

    `transform(X)` takes a sequence of shapes of one dimension P, or of images (or volumes) of
    one number of axes, and returns an array of `dtype` (float32 by default) of shape
    (len(X), resolution * n_directions):
    each row is one transform laid out (threshold, direction) and flattened, so
    `X.reshape(len(X), resolution, -1)` gives the transforms back (`get_feature_names_out` names
    each column `ect_t{i}_d{j}`; `ecc_t{i}` for the intensity curves of kind "ecc", which have
    `resolution` columns).

    A shape is a point array (V x P), a tuple `(points, edges)`, `(points, edges, faces)` or
    `(points, edges, faces, tetrahedra)` with `edges` 2 x E, `faces` 3 x F and `tetrahedra`
    4 x K integer arrays (kelvano's `edge_index` and `face` layout), a `Shape` (from `load_mesh`,
    its tetrahedra included), a `trimesh.Trimesh`, a `networkx` graph whose nodes carry a
    `position` attribute, or a `torch_geometric` `Data`. A B x V x P array is taken as B point
    clouds. All shapes of a call go through one native call on kelvano's worker pool (nodes
    stacked with a batch index). A shape with tetrahedra counts them too, V - E + F - T, through
    `complex_ect`: give its edges and triangles as well, since the cells are counted as given.

    An image is a 2-D array, a volume a 3-D one, or an `Image` (from `load_image` or
    `load_volume`); a pixel belongs to the shape when it is non-zero, and the transform is that
    of `cubical_ect` ("exact", "sect") or `image_ecc` ("ecc"). `X` is then a sequence of them, of
    any sizes, or an N x n0 x n1 (x n2) array. Images of one shape go through one native call on
    the worker pool; a call with several shapes makes one native call per shape, and its rows
    keep the order of `X`. Each image is centred on its own grid and scaled by 1 / max(n_k) into
    [-0.5, 0.5]^ndim (the Concepts page, "Images and volumes"), so images of different sizes are
    compared as shapes, not as sizes; an `Image` whose `spacing` differs between axes is first
    stretched by it (its directions are scaled by spacing_k * max(n) / max(n_j spacing_j), which
    keeps the longest side, in millimetres, at 1).

    What `X` holds is told by `input`: "images" reads arrays as images, "shapes" as point
    clouds and complexes, and "auto" takes a sequence of `Image` objects as images and
    everything else as shapes (so a 3-D array stays B point clouds, as before images were
    taken).

    Coordinates are checked as scikit-learn checks a feature matrix: NaN or an infinity (or a
    value beyond float32's range, as the shapes are computed in float32) raises ValueError with
    scikit-learn's message. Pixels are checked by the native functions: weighted transforms
    refuse non-finite pixels, intensity curves NaN.

    Parameters
    ----------
    directions : {"uniform", "multiview", "2d"} or array of shape (P, n_directions)
        A kelvano direction generator, drawn in `fit` for the shapes' dimension or the images'
        number of axes ("uniform" is seeded by `seed`; "2d" gives (sin θ, cos θ) for
        θ = 2πk/n, so angle 0 points along +y), or the directions themselves, one per column.
    n_directions : int
        Number of directions a generator draws (ignored for an array).
    seed : int
        Seed of the "uniform" generator.
    resolution : int
        Number of thresholds, evenly spaced from `-radius_` to `radius_` (`kelvano.generate_lin`),
        or, for kind "ecc", over the training images' intensities.
    radius : float or "auto"
        The threshold range; "auto" learns it in `fit`. Shapes: 1.1 times the largest distance
        of a training node from its shape's centroid (from the origin when `centre` is False).
        Images: 1.1 * sqrt(ndim) / 2, whatever the training images, since every pixel corner
        lies in [-0.5, 0.5]^ndim and so no height along a unit direction exceeds sqrt(ndim) / 2.
        The thresholds are float32, computed as k * 2 * radius / (resolution - 1) - radius, so
        2 * radius * (resolution - 1) must stay below float32's largest value (about 3.4e38).
        Kind "ecc" takes "auto" only: its thresholds are intensities.
    kind : {"smooth", "exact", "sect", "ecc"}
        "smooth": the sigmoid-smoothed transform, sigmoid(scale * (t - height)) per simplex
        (shapes without tetrahedra only, for now); "exact": the exact counts of vertices minus
        edges plus triangles (minus tetrahedra; the cells of the pixel grid for images) at
        height <= t (float32, exact below 2**24); "sect": the smooth Euler characteristic
        transform of the exact counts (see `kelvano_shapes.sect`); "ecc" (images only): the
        Euler characteristic curve of each image's sublevel sets by intensity (`image_ecc`),
        at `resolution` thresholds evenly spaced from the lowest to the highest intensity of
        the training images (rounded outward to float32, so that they lie within them).
    scale : float
        Sharpness of the smoothed step, in inverse units of the coordinates ("smooth" only).
    centre : bool
        Translate each shape so that the mean of its nodes is the origin before transforming.
        Images are always centred on their grid.
    position : str
        Node attribute holding the coordinates of `networkx` graphs.
    out_of_range : {"warn", "ignore", "raise"}
        What `transform` does with shapes that have a height beyond `radius_` along some
        direction: their parts above the top threshold are never counted and those below the
        bottom one are counted at every threshold, so the transform is clipped there. "warn"
        issues an `OutOfRangeWarning` naming the shapes and how far they reach, "ignore" clips
        silently, "raise" raises ValueError with the same message. Images are judged by the
        box around their non-zero pixels (which can reach further than the pixels themselves),
        intensity curves by the images' lowest and highest intensities.
    verbose : int
        Above 0, `transform` shows a progress bar (tqdm) over the shapes and computes them in up
        to 100 native calls instead of one (per shape of image); the values are the same bits.
    input : {"auto", "shapes", "images"}
        How `X` is read, as above.
    construction : {"top", "vertex"}
        Images only: pixels as closed squares (cubes), 8- (26-) connected, or as vertices, 4-
        (6-) connected; see `cubical_ect`.
    weighted : bool
        Images only, kinds "exact" and "sect": each cell weighs its pixels' values instead of
        counting 1 (`cubical_ect`'s `weighted`), summed in float64.
    dtype : numpy integer or floating type
        The type of the features. The transforms are computed as int32 (exact counts and
        intensity curves), float64 (weighted sums, SECTs) or float32 (smoothed transforms) and
        converted to `dtype` unless it is theirs: np.int32 for exact counts saves a pass over
        the result, about a tenth of the time of an exact image transform.

    Attributes
    ----------
    directions_ : numpy.ndarray or None
        The directions, float32, one per column (P x n_directions); None for kind "ecc".
    thresholds_ : numpy.ndarray
        The `resolution` float32 thresholds (heights, or intensities for kind "ecc").
    radius_ : float or None
        The threshold range: the thresholds run from `-radius_` to `radius_`; None for kind
        "ecc".
    n_dims_ : int
        The dimension P of the training shapes, or the number of axes of the training images.
    input_ : str
        What `fit` read, "shapes" or "images"; `transform` takes the same.

    Examples
    --------
    A square's four corners, and the same corners joined into a cycle, along four directions in
    the plane; at the top threshold each transform counts its whole shape (vertices minus edges):

    >>> from kelvano_shapes import ECTVectorizer
    >>> corners = np.array([[0, 0], [1, 0], [1, 1], [0, 1]], np.float32)
    >>> cycle = (corners, np.array([[0, 1, 2, 3], [1, 2, 3, 0]]))
    >>> vectorizer = ECTVectorizer(directions="2d", n_directions=4, resolution=3, kind="exact")
    >>> X = vectorizer.fit_transform([corners, cycle])
    >>> X.shape
    (2, 12)
    >>> X.reshape(2, 3, 4)[:, -1]
    array([[4., 4., 4., 4.],
           [0., 0., 0., 0.]], dtype=float32)
    >>> vectorizer.thresholds_
    array([-0.7778,  0.    ,  0.7778], dtype=float32)

    Images of any sizes: a ring of pixels has one piece and one hole, and two pixels that touch
    at a corner are one piece as closed squares ("top"), two as vertices:

    >>> ring = np.ones((3, 3), np.uint8)
    >>> ring[1, 1] = 0
    >>> pair = np.eye(2, dtype=np.uint8)
    >>> top = ECTVectorizer(input="images", kind="exact", directions="2d", n_directions=4, resolution=3)
    >>> top.fit_transform([ring, pair]).reshape(2, 3, 4)[:, -1]
    array([[0., 0., 0., 0.],
           [1., 1., 1., 1.]], dtype=float32)
    >>> top.set_params(construction="vertex").fit_transform([ring, pair]).reshape(2, 3, 4)[:, -1]
    array([[0., 0., 0., 0.],
           [2., 2., 2., 2.]], dtype=float32)
    """

    def __init__(
        self,
        directions="uniform",
        n_directions=64,
        seed=0,
        resolution=64,
        radius="auto",
        kind="smooth",
        scale=_backend.DEFAULT_SCALE,
        centre=True,
        position="pos",
        out_of_range="warn",
        verbose=0,
        input="auto",
        construction="top",
        weighted=False,
        dtype=np.float32,
    ):
        self.directions = directions
        self.n_directions = n_directions
        self.seed = seed
        self.resolution = resolution
        self.radius = radius
        self.kind = kind
        self.scale = scale
        self.centre = centre
        self.position = position
        self.out_of_range = out_of_range
        self.verbose = verbose
        self.input = input
        self.construction = construction
        self.weighted = weighted
        self.dtype = dtype

    def fit(self, X, y=None):
        """Draw the directions for the shapes' dimension (the images' number of axes) and set the
        thresholds, learning the radius (or for kind "ecc" the intensity range) from `X` when
        `radius` is "auto"."""
        self._check_params()
        data = self._read(X)
        images = isinstance(data, _Images)
        if self.kind == "ecc":
            if not images:
                raise ValueError(
                    "kind='ecc' is the Euler characteristic curve of images by intensity: it takes images "
                    "(input='images'), not shapes"
                )
            radius, thresholds = None, _intensity_thresholds(data, self.resolution)
        else:
            if images:
                auto = AUTO_RADIUS_MARGIN * math.sqrt(data.dim) / 2
                radius = auto if self.radius == "auto" else float(self.radius)
            elif data.dim is None:
                raise ValueError("the training shapes have no points")
            else:
                radius = self._learn_radius(data.points)
            thresholds = self._height_thresholds(radius)
        self.directions_ = None if radius is None else self._draw_directions(data.dim)
        self.radius_ = radius
        self.thresholds_ = thresholds
        self.n_dims_ = data.dim
        self.input_ = "images" if images else "shapes"
        return self

    def transform(self, X):
        """The transforms of the shapes or images `X`, one flattened (threshold, direction) row
        each (one row of `resolution` values for kind "ecc")."""
        check_is_fitted(self)
        data = self._read(X, dim=self.n_dims_)
        got = "images" if isinstance(data, _Images) else "shapes"
        if got != self.input_:
            raise ValueError(f"the vectorizer was fitted on {self.input_}, but transform got {got} (see input)")
        if data.dim != self.n_dims_:
            what = "axes" if got == "images" else "coordinates"
            raise ValueError(f"the {got} have {data.dim} {what}, but the vectorizer was fitted on {self.n_dims_}")
        if got == "images":
            beyond = self._images_beyond_intensities if self.kind == "ecc" else self._images_beyond_radius
            self._refuse_or_warn(beyond(data))
            return self._transform_images(data)
        heights = _backend.heights(data.points, self.directions_)
        self._refuse_or_warn(self._shapes_beyond_radius(heights, data))
        if not self.verbose:
            objects = (data.batch, data.edges, data.faces, data.tetrahedra, data.count)
            return self._converted(self._transform_objects(heights, *objects))
        steps = min(data.count, PROGRESS_STEPS)
        bounds = np.arange(steps + 1) * data.count // steps
        rows = []
        with _progress(data.count, "shape") as bar:
            for start, stop in zip(bounds[:-1], bounds[1:]):
                rows.append(self._converted(self._transform_objects(*data.objects(heights, start, stop))))
                bar.update(stop - start)
        return np.concatenate(rows)

    def get_feature_names_out(self, input_features=None):
        """Column names `ect_t{i}_d{j}` (threshold i, direction j), or `ecc_t{i}` for kind "ecc"."""
        check_is_fitted(self)
        if self.directions_ is None:
            return np.array([f"ecc_t{t}" for t in range(len(self.thresholds_))], dtype=object)
        directions = range(self.directions_.shape[1])
        return np.array([f"ect_t{t}_d{d}" for t in range(self.resolution) for d in directions], dtype=object)

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        # The input is a sequence of shapes or images, not a feature matrix.
        tags.input_tags.two_d_array = False
        tags.requires_fit = True
        return tags

    def _check_params(self):
        def whole(name, least):
            value = getattr(self, name)
            if not isinstance(value, numbers.Integral) or isinstance(value, bool) or value < least:
                raise ValueError(f"{name} must be an integer >= {least}, got {value!r}")

        def one_of(name, choices):
            value = getattr(self, name)
            if not isinstance(value, str) or value not in choices:
                raise ValueError(f"{name} must be one of {', '.join(map(repr, choices))}, got {value!r}")

        one_of("kind", KINDS)
        one_of("out_of_range", OUT_OF_RANGE)
        one_of("input", INPUTS)
        one_of("construction", CONSTRUCTIONS)
        whole("resolution", 1)
        whole("seed", 0)
        if isinstance(self.directions, str):
            whole("n_directions", 1)
        if not (self.radius == "auto" or isinstance(self.radius, numbers.Real) and 0 < self.radius < np.inf):
            raise ValueError(f"radius must be a positive finite number or 'auto', got {self.radius!r}")
        if self.kind == "ecc" and self.radius != "auto":
            raise ValueError(
                "kind='ecc' learns its thresholds from the training intensities: radius must be 'auto', "
                f"got {self.radius!r}"
            )
        if not isinstance(self.scale, numbers.Real) or not self.scale > 0:
            raise ValueError(f"scale must be a positive number, got {self.scale!r}")
        if not isinstance(self.verbose, numbers.Integral) or self.verbose < 0:  # True and False too
            raise ValueError(f"verbose must be an integer >= 0, got {self.verbose!r}")
        if not isinstance(self.weighted, (bool, np.bool_)):
            raise ValueError(f"weighted must be True or False, got {self.weighted!r}")
        try:
            numeric = np.dtype(self.dtype).kind in "iuf"
        except TypeError:
            numeric = False
        if not numeric:
            raise ValueError(f"dtype must be a NumPy integer or floating type, got {self.dtype!r}")

    def _read(self, X, dim=None):
        """`X` as the shapes or images that `input` says it holds."""
        if self.input == "images":
            return _Images(X)
        if isinstance(X, np.ndarray):
            if X.ndim == 4:
                raise ValueError(
                    "a 4-d array is taken as a stack of volumes (N x n0 x n1 x n2) with input='images' only"
                )
            return _Stack(X, self.position, self.centre, dim=dim)
        is_image = [isinstance(x, Image) for x in X] if _is_sequence(X) else []
        if any(is_image):
            if self.input == "shapes":
                raise TypeError(
                    f"item {is_image.index(True)} is an Image, which input='shapes' does not take: pass input='images' "
                    "or 'auto'"
                )
            if not all(is_image):
                raise TypeError(
                    f"Image objects are mixed with other items, such as item {is_image.index(False)}: pass "
                    "input='images' to read arrays as images too"
                )
            return _Images(X)
        return _Stack(X, self.position, self.centre, dim=dim)

    def _height_thresholds(self, radius):
        thresholds = _backend.thresholds(radius, self.resolution)
        if not np.isfinite(thresholds).all():
            raise ValueError(
                f"radius {radius:.6g} is too large for float32 thresholds: they are computed as k * 2 * radius "
                f"/ (resolution - 1) - radius in float32, so 2 * radius * {max(self.resolution - 1, 1)} must stay "
                "below 3.4e38"
            )
        return thresholds

    def _draw_directions(self, dim):
        if isinstance(self.directions, str):
            if self.directions not in GENERATORS:
                raise ValueError(
                    f"directions must be one of {', '.join(map(repr, GENERATORS))} or an array, got {self.directions!r}"
                )
            return _backend.directions(self.directions, self.n_directions, dim, self.seed)
        directions = np.array(self.directions, dtype=np.float32, ndmin=2)
        if directions.ndim != 2 or directions.shape[0] != dim:
            raise ValueError(
                f"directions must have one row per coordinate ({dim}) and one column per "
                f"direction, got shape {directions.shape}"
            )
        if directions.shape[1] == 0:
            raise ValueError(f"directions must hold at least one direction (column), got shape {directions.shape}")
        assert_all_finite(directions, input_name="directions")
        return directions

    def _learn_radius(self, points):
        if self.radius != "auto":
            return float(self.radius)
        # Squares of float32 coordinates are summed in double, where even float32's largest
        # value squares to about 1.2e77: in float32 they overflow from about 1.8e19 on.
        squares = sum(np.square(column, dtype=np.float64) for column in points.T)
        farthest = float(np.sqrt(np.max(squares, initial=0.0)))
        return AUTO_RADIUS_MARGIN * farthest if farthest > 0 else 1.0

    def _shapes_beyond_radius(self, heights, stack):
        """The out-of-range message for the shapes that have a height beyond the radius, or None."""
        if self.out_of_range == "ignore" or not len(heights):
            return None
        shapes = np.flatnonzero(stack.starts[:-1] < stack.starts[1:])
        highest = np.maximum.reduceat(heights.max(axis=1), stack.starts[shapes]).astype(np.float64)
        lowest = np.minimum.reduceat(heights.min(axis=1), stack.starts[shapes]).astype(np.float64)
        return self._beyond_radius_message("shape", stack.count, shapes, highest, lowest)

    def _images_beyond_radius(self, images):
        """The out-of-range message for the images whose non-zero pixels' box reaches beyond the
        radius, or None. A group whose whole grid lies within the radius is not looked at."""
        if self.out_of_range == "ignore":
            return None
        radius = float(np.float32(self.radius_))
        found = [
            (rows, *_box_heights(pixels, directions, self.construction))
            for rows, pixels, directions in self._image_parts(images, images.count)
            if _grid_reach(pixels.shape[1:], directions, self.construction) > radius
        ]
        if not found:
            return None
        rows, highest, lowest = (np.concatenate(column) for column in zip(*found))
        order = np.argsort(rows)
        return self._beyond_radius_message("image", images.count, rows[order], highest[order], lowest[order])

    def _beyond_radius_message(self, noun, count, items, highest, lowest):
        """The out-of-range message for the items (positions in the call) whose highest or lowest
        height lies beyond the radius, or None when none does."""
        radius = float(np.float32(self.radius_))  # the thresholds' own, rounded to float32
        reach = np.maximum(highest, -lowest)
        beyond = reach > radius
        if not beyond.any():
            return None
        worst = np.argmax(reach)
        height = highest[worst] if highest[worst] >= -lowest[worst] else lowest[worst]
        return (
            f"{beyond.sum()} of {count} {noun}s reach beyond the radius {radius:.6g} set in fit: {noun}s "
            f"{_listed(items[beyond])}; {noun} {items[worst]} reaches height {height:.6g} "
            f"({abs(height) / radius:.3g} times the radius). Their transforms are clipped: heights above "
            f"{radius:.6g} are never counted, those below {-radius:.6g} count at every threshold. Refit on {noun}s "
            "like these or with a larger radius, or pass out_of_range='ignore' to clip silently"
        )

    def _images_beyond_intensities(self, images):
        """The out-of-range message for the images with intensities beyond the thresholds, or None."""
        if self.out_of_range == "ignore":
            return None
        low, high = (float(t) for t in self.thresholds_[[0, -1]])
        rows, lowest, highest = (
            np.concatenate(column)
            for column in zip(*((rows, *_intensity_range(pixels)) for rows, pixels, _ in images.groups))
        )
        beyond = (lowest < low) | (highest > high)
        if not beyond.any():
            return None
        order = np.argsort(rows)
        rows, lowest, highest, beyond = rows[order], lowest[order], highest[order], beyond[order]
        excess = np.maximum(low - lowest, highest - high)
        worst = np.argmax(excess)
        value = highest[worst] if highest[worst] - high >= low - lowest[worst] else lowest[worst]
        return (
            f"{beyond.sum()} of {images.count} images have intensities beyond the thresholds {low:.6g} .. {high:.6g} "
            f"set in fit: images {_listed(rows[beyond])}; image {rows[worst]} reaches "
            f"{value:.6g}. Their curves are clipped: intensities above {high:.6g} never count, those below "
            f"{low:.6g} count at every threshold. Refit on images like these, or pass out_of_range='ignore' to clip "
            "silently"
        )

    def _refuse_or_warn(self, message):
        if message is None:
            return
        if self.out_of_range == "raise":
            raise ValueError(message)
        # The caller of transform, past scikit-learn's wrapper of it (set_output).
        warnings.warn(message, OutOfRangeWarning, stacklevel=4)

    def _transform_objects(self, heights, batch, edges, faces, tetrahedra, count):
        lin = self.thresholds_
        if tetrahedra is not None:
            cells = {1: edges, 2: faces, 3: tetrahedra}
            if self.kind == "smooth":
                return _backend.smooth_complex(heights, batch, cells, lin, count, self.scale)
            ect = _backend.exact_complex(heights, batch, cells, lin, count)
        elif self.kind == "smooth":
            return _backend.smooth(heights, batch, edges, faces, lin, count, self.scale).reshape(count, -1)
        else:
            ect = _backend.exact(heights, batch, edges, faces, lin, count)
        return (sect(ect, lin) if self.kind == "sect" else ect).reshape(count, -1)

    def _transform_images(self, images):
        size = images.count if not self.verbose else -(-images.count // PROGRESS_STEPS)
        parts = self._image_parts(images, size)
        if not self.verbose and len(images.groups) == 1:
            (_, pixels, directions), = parts
            return self._converted(self._image_features(pixels, directions))
        features = np.empty((images.count, self._width()), self.dtype)
        with _progress(images.count, "image", shown=bool(self.verbose)) as bar:
            for rows, pixels, directions in parts:
                features[rows] = self._image_features(pixels, directions)
                bar.update(len(rows))
        return features

    def _image_parts(self, images, size):
        """(rows, pixels, directions) of each native call over `images`: at most `size` images of
        one group each, with the directions that the group's spacing gives."""
        parts = []
        for rows, pixels, factors in images.groups:
            directions = self.directions_
            if directions is not None and factors is not None:
                directions = (directions * np.array(factors)[:, None]).astype(np.float32)
            parts += [(rows[k : k + size], pixels[k : k + size], directions) for k in range(0, len(rows), size)]
        return parts

    def _image_features(self, pixels, directions):
        """The features (images x columns) of images of one shape, in the transform's own type."""
        lin, count = self.thresholds_, len(pixels)
        if self.kind == "ecc":
            return _backend.intensity_curves(pixels, lin, self.construction)
        if self.kind == "smooth":
            ect = _backend.smooth_images(pixels, directions, lin, self.construction, bool(self.weighted), self.scale)
        else:
            # Float32 features come from the native call as float32, without a pass to convert them.
            float32 = self.kind == "exact" and np.dtype(self.dtype) == np.float32
            ect = _backend.exact_images(pixels, directions, lin, self.construction, bool(self.weighted), float32)
        return (sect(ect, lin) if self.kind == "sect" else ect).reshape(count, -1)

    def _converted(self, features):
        """`features` as `dtype`: converted in place, a block at a time, when both types are as
        wide (int32 counts as float32 features). A whole-array conversion would write a second
        array as large as the result, which costs a tenth of the time of an exact image transform."""
        dtype = np.dtype(self.dtype)
        if features.dtype == dtype:
            return features
        if features.dtype.itemsize != dtype.itemsize or not features.flags.c_contiguous:
            return features.astype(dtype)
        flat = features.reshape(-1)
        converted = flat.view(dtype)
        for start in range(0, len(flat), CONVERSION_BLOCK):
            # The block overlaps its source: NumPy copies the source first, within the cache.
            converted[start : start + CONVERSION_BLOCK] = flat[start : start + CONVERSION_BLOCK]
        return converted.reshape(features.shape)

    def _width(self):
        return len(self.thresholds_) * (1 if self.directions_ is None else self.directions_.shape[1])


def _listed(items):
    """The first LISTED_SHAPES of `items`, and how many more there are."""
    more = len(items) - LISTED_SHAPES
    return ", ".join(map(str, items[:LISTED_SHAPES])) + (f" and {more} more" if more > 0 else "")


class _Stack:
    """All shapes of a call as one batch: stacked float32 points (translated to their centroids
    when `centre`), the int64 object index of each point, the first row of each object in
    `starts` (one more entry: the number of rows), and edges, faces and tetrahedra in the stacked
    numbering (None when no shape has any; with tetrahedra, edges and faces are never None).
    `dim` is the dimension taken when no shape has a point (None: unknown)."""

    def __init__(self, X, position, centre, dim=None):
        if isinstance(X, np.ndarray) and X.ndim == 3:  # B x V x P: equal point clouds
            self.count, size, self.dim = X.shape
            with _overflow_checked_below():
                self.points = np.ascontiguousarray(X.reshape(self.count * size, self.dim), dtype=np.float32)
            self.batch = np.repeat(np.arange(self.count, dtype=np.int64), size)
            shapes = ()
        else:
            if not _is_sequence(X):
                raise TypeError(f"expected a sequence of shapes, got {type(X).__name__}")
            # Plain arrays, the common case, stay as they are: one conversion for all of them.
            shapes = [x if type(x) is np.ndarray else as_shape(x, position) for x in X]
            points = [x if type(x) is np.ndarray else x.points for x in shapes]
            widths = {x.shape[1:] for x in points if x.ndim != 2 or len(x)}
            if any(len(w) != 1 for w in widths):
                raise ValueError("every shape's points must be a 2-D array, one row per point")
            if len(widths) > 1:
                raise ValueError(f"the shapes have different numbers of coordinates: {sorted(w[0] for w in widths)}")
            self.count = len(points)
            self.dim = widths.pop()[0] if widths else dim
            sizes = np.fromiter(map(len, points), np.int64, self.count)
            if not sizes.all():  # empty shapes, whatever their shape, join as 0 x dim
                points = [x if len(x) else np.empty((0, self.dim or 0)) for x in points]
            with _overflow_checked_below():
                self.points = np.concatenate(points, dtype=np.float32) if points else np.empty((0, 0), np.float32)
            self.batch = np.repeat(np.arange(self.count, dtype=np.int64), sizes)
        if self.count == 0:
            raise ValueError("expected at least one shape, got none")
        if self.dim == 0:
            raise ValueError("the shapes' points have no coordinates: their arrays have 0 columns")
        assert_all_finite(self.points)
        self.starts = np.searchsorted(self.batch, np.arange(self.count + 1))
        if centre and len(self.points):
            self.points = self.points - self._centroids()[self.batch]
        self.edges = self._simplices(shapes, "edges")
        self.faces = self._simplices(shapes, "faces")
        self.tetrahedra = self._simplices(shapes, "tetrahedra")
        if self.tetrahedra is not None and self.faces is None:
            self.faces = np.empty((3, 0), np.int64)
        if self.faces is not None and self.edges is None:
            self.edges = np.empty((2, 0), np.int64)

    def objects(self, heights, start, stop):
        """The heights, batch, edges, faces, tetrahedra and count of objects start .. stop - 1
        alone, renumbered from 0, as `_backend`'s transforms take them."""
        first, last = self.starts[start], self.starts[stop]

        def own(simplices):
            if simplices is None:
                return None
            # A simplex belongs to the object of its first vertex; objects follow each other.
            lo, hi = np.searchsorted(self.batch[simplices[0]], [start, stop])
            return simplices[:, lo:hi] - first

        cells = (own(self.edges), own(self.faces), own(self.tetrahedra))
        return heights[first:last], self.batch[first:last] - start, *cells, stop - start

    def _centroids(self):
        sizes = np.maximum(np.bincount(self.batch, minlength=self.count), 1)
        sums = [np.bincount(self.batch, weights=column, minlength=self.count) for column in self.points.T]
        return (np.stack(sums, axis=1) / sizes[:, None]).astype(np.float32)

    def _simplices(self, shapes, name):
        meshes = [(k, getattr(x, name)) for k, x in enumerate(shapes) if isinstance(x, Shape)]
        if not any(s.size for _, s in meshes):
            return None
        return np.concatenate([s + self.starts[k] for k, s in meshes], axis=1)


def _overflow_checked_below():
    """Silences the overflow of a coordinate beyond float32's range as the shapes are stacked: it
    is an infinity then, which the check of the stacked points reports in scikit-learn's words
    ("a value too large for dtype('float32')")."""
    return np.errstate(over="ignore")


class _Images:
    """All images of a call, grouped by shape and spacing. `groups` holds, per group in the order
    of first appearance, (rows, pixels, factors): the positions of its images in the call (int64,
    ascending), their pixels stacked (images x n0 x n1 (x n2), of a type the native functions
    take), and the factor by which its spacing stretches each axis (None: square pixels). `dim` is
    the images' number of axes."""

    def __init__(self, X):
        if isinstance(X, np.ndarray):
            if X.ndim not in (3, 4):
                raise ValueError(f"a stack of images must be N x n0 x n1 or N x n0 x n1 x n2, got shape {X.shape}")
            self.count, self.dim = len(X), X.ndim - 1
            self.groups = [(np.arange(self.count), _native_pixels(X), None)]
        else:
            if not _is_sequence(X):
                raise TypeError(f"expected a sequence of images, got {type(X).__name__}")
            # Plain arrays, the common case, are taken as they are, without a loop in Python.
            if all(type(x) is np.ndarray for x in X):
                pixels, keys = X, [(x.shape, None) for x in X]
            else:
                pixels, factors = zip(*map(_pixels_and_factors, X)) if len(X) else ((), ())
                keys = [(x.shape, f) for x, f in zip(pixels, factors)]
            self.count = len(pixels)
            self.dim = _check_image_shapes(keys)
            self.groups = _grouped(pixels, keys)
        if self.count == 0:
            raise ValueError("expected at least one image, got none")


def _grouped(pixels, keys):
    """The images of each key (shape and factors) in one group, as `_Images.groups` holds them."""
    if len(set(keys)) == 1:
        return [(np.arange(len(keys)), _stacked(pixels), keys[0][1])]
    members = {}
    for k, key in enumerate(keys):
        members.setdefault(key, []).append(k)
    return [(np.array(rows), _stacked([pixels[k] for k in rows]), factors) for (_, factors), rows in members.items()]


def _stacked(pixels):
    """Images of one shape as one array of a type the native functions take."""
    # Joining along the first axis writes the same array as np.stack, in two thirds of its time.
    return _native_pixels(np.concatenate(pixels).reshape(len(pixels), *pixels[0].shape))


def _is_sequence(X):
    return not isinstance(X, (str, bytes)) and hasattr(X, "__len__")


def _pixels_and_factors(x):
    """The pixels of an image (an `Image` or an array) and the factors of its spacing."""
    if isinstance(x, (str, bytes, os.PathLike)):
        raise TypeError(f"an image cannot be a path ({x!r}): load it with load_image or load_volume first")
    if isinstance(x, Image):
        return np.asarray(x.pixels), _spacing_factors(np.shape(x.pixels), x.spacing, "an Image's spacing")
    return np.asarray(x), None


def _check_image_shapes(keys):
    """The images' number of axes, after checking that they share it and have pixels (judged on
    the distinct shapes, and the first image of a wrong one then found)."""
    shapes = {shape for shape, _ in keys}
    kinds = set(map(len, shapes))

    def first(wrong):
        k = next(k for k, (shape, _) in enumerate(keys) if wrong(shape))
        return k, keys[k][0]

    if not kinds <= {2, 3}:
        k, shape = first(lambda shape: len(shape) not in (2, 3))
        raise ValueError(f"image {k} has shape {shape}: an image has 2 axes, a volume 3")
    if len(kinds) > 1:
        raise ValueError(f"the images have different numbers of axes: {sorted(kinds)}")
    if any(0 in shape for shape in shapes):
        k, shape = first(lambda shape: 0 in shape)
        raise ValueError(f"image {k} has shape {shape}: an image has at least one pixel along each axis")
    return kinds.pop() if kinds else None


def _native_pixels(array):
    """Stacked pixels in a type the native image functions take: as they are, or float64."""
    if array.dtype in PIXEL_TYPES:
        return array
    if array.dtype.kind not in "iuf":
        raise TypeError(f"images must hold real numbers or booleans, not {array.dtype}")
    return array.astype(np.float64)


def _intensity_thresholds(images, resolution):
    """`resolution` float32 thresholds evenly spaced over the images' intensities, from the lowest
    to the highest rounded outward to float32 (so that the top one counts every pixel)."""
    low = min(float(pixels.min()) for _, pixels, _ in images.groups)
    high = max(float(pixels.max()) for _, pixels, _ in images.groups)
    if not np.isfinite([low, high]).all():
        raise ValueError(
            f"the training images' intensities must be finite to place the thresholds, but they span {low} .. {high}"
        )
    low32, high32 = np.float32(low), np.float32(high)
    low32 = np.nextafter(low32, np.float32(-np.inf)) if low32 > low else low32
    high32 = np.nextafter(high32, np.float32(np.inf)) if high32 < high else high32
    return np.linspace(np.float64(low32), np.float64(high32), resolution).astype(np.float32)


def _intensity_range(pixels):
    """Each image's lowest and highest intensity, float64."""
    axes = tuple(range(1, pixels.ndim))
    return pixels.min(axis=axes).astype(np.float64), pixels.max(axis=axes).astype(np.float64)


def _half_extents(shape, construction):
    """How far the grid's vertices reach from its centre along each axis: half its corners'
    span ("top") or its pixel centres' ("vertex"), scaled by 1 / max(n) as the grid is."""
    reach = np.array(shape, np.float64) - (construction == "vertex")
    return reach / (2 * max(shape))


def _grid_reach(shape, directions, construction):
    """The largest |height| of any vertex of the grid of images of `shape`: a linear function is
    largest on a box at one of its corners."""
    return float((np.abs(directions.astype(np.float64)) * _half_extents(shape, construction)[:, None]).sum(0).max())


def _box_heights(pixels, directions, construction):
    """The highest and lowest height, over the directions, of the corners of each image's box
    around its non-zero pixels (0 for an image of none): a bound on its vertices' heights."""
    shape, ndim = pixels.shape[1:], pixels.ndim - 1
    present = pixels != 0
    highest = np.zeros((len(pixels), directions.shape[1]))
    lowest = np.zeros_like(highest)
    centre = np.array(shape, np.float64) / 2 if construction == "top" else (np.array(shape, np.float64) - 1) / 2
    for axis in range(ndim):
        along = present.any(axis=tuple(1 + k for k in range(ndim) if k != axis))  # images x n_axis
        first = np.argmax(along, axis=1)
        last = shape[axis] - 1 - np.argmax(along[:, ::-1], axis=1) + (construction == "top")
        ends = (np.stack([first, last], axis=1) - centre[axis]) / max(shape)  # images x 2
        heights = ends[:, :, None] * directions[axis].astype(np.float64)  # images x 2 x directions
        highest += heights.max(axis=1)
        lowest += heights.min(axis=1)
    none = ~present.reshape(len(pixels), -1).any(axis=1)
    highest[none] = lowest[none] = 0.0
    return highest.max(axis=1), lowest.min(axis=1)


def _progress(total, unit, shown=True):
    """A tqdm progress bar over `total` items; a stand-in that shows nothing when not `shown`,
    without importing tqdm."""
    if not shown:
        return contextlib.nullcontext(types.SimpleNamespace(update=lambda count: None))
    from tqdm import tqdm

    return tqdm(total=total, unit=unit, desc=ECTVectorizer.__name__)
