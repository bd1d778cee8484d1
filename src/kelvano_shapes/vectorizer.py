"""A scikit-learn transformer from shapes to Euler characteristic transforms."""
import numbers
import warnings

import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.utils import assert_all_finite
from sklearn.utils.validation import check_is_fitted

from kelvano_shapes import _backend
from kelvano_shapes.io import Shape, as_shape
from kelvano_shapes.transforms import sect

KINDS = ("smooth", "exact", "sect")
OUT_OF_RANGE = ("warn", "ignore", "raise")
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


class OutOfRangeWarning(UserWarning):
    """`ECTVectorizer.transform` met shapes with heights beyond the radius set in `fit`: their
    transforms no longer tell where those parts lie."""


class ECTVectorizer(TransformerMixin, BaseEstimator):
    """Euler characteristic transforms of shapes as rows of a feature matrix.

    `transform(shapes)` takes a sequence of shapes of one dimension P and returns a float32
    array of shape (len(shapes), resolution * n_directions): each row is one shape's transform
    laid out (threshold, direction) and flattened, so `X.reshape(len(shapes), resolution, -1)`
    gives the transforms back (`get_feature_names_out` names each column `ect_t{i}_d{j}`). A
    shape is a point array (V x P), a tuple `(points, edges)` or `(points, edges, faces)` with
    `edges` 2 x E and `faces` 3 x F integer arrays (kelvano's `edge_index` and `face` layout), a
    `Shape`, a `trimesh.Trimesh`, a `networkx` graph whose nodes carry a `position` attribute, or
    a `torch_geometric` `Data`. A B x V x P array is taken as B point clouds. All shapes of a call
    go through one native call on kelvano's worker pool (nodes stacked with a batch index).

    Coordinates are checked as scikit-learn checks a feature matrix: NaN or an infinity (or a
    value beyond float32's range, as the shapes are computed in float32) raises ValueError with
    scikit-learn's message.

    Parameters
    ----------
    directions : {"uniform", "multiview", "2d"} or array of shape (P, n_directions)
        A kelvano direction generator, drawn in `fit` for the shapes' dimension ("uniform" is
        seeded by `seed`; "2d" gives (sin θ, cos θ) for θ = 2πk/n, so angle 0 points along +y),
        or the directions themselves, one per column.
    n_directions : int
        Number of directions a generator draws (ignored for an array).
    seed : int
        Seed of the "uniform" generator.
    resolution : int
        Number of thresholds, evenly spaced from `-radius_` to `radius_` (`kelvano.generate_lin`).
    radius : float or "auto"
        The threshold range; "auto" learns it in `fit`: 1.1 times the largest distance of a
        training node from its shape's centroid (from the origin when `centre` is False). The
        thresholds are float32, computed as k * 2 * radius / (resolution - 1) - radius, so
        2 * radius * (resolution - 1) must stay below float32's largest value (about 3.4e38).
    kind : {"smooth", "exact", "sect"}
        "smooth": the sigmoid-smoothed transform, sigmoid(scale * (t - height)) per simplex;
        "exact": the exact counts of vertices minus edges plus triangles at height <= t (float32,
        exact below 2**24); "sect": the smooth Euler characteristic transform of the exact
        counts (see `kelvano_shapes.sect`).
    scale : float
        Sharpness of the smoothed step, in inverse units of the coordinates ("smooth" only).
    centre : bool
        Translate each shape so that the mean of its nodes is the origin before transforming.
    position : str
        Node attribute holding the coordinates of `networkx` graphs.
    out_of_range : {"warn", "ignore", "raise"}
        What `transform` does with shapes that have a height beyond `radius_` along some
        direction: their parts above the top threshold are never counted and those below the
        bottom one are counted at every threshold, so the transform is clipped there. "warn"
        issues an `OutOfRangeWarning` naming the shapes and how far they reach, "ignore" clips
        silently, "raise" raises ValueError with the same message.
    verbose : int
        Above 0, `transform` shows a progress bar (tqdm) over the shapes and computes them in up
        to 100 native calls instead of one; the values are the same bits.

    Attributes
    ----------
    directions_ : numpy.ndarray
        The directions, float32, one per column (P x n_directions).
    thresholds_ : numpy.ndarray
        The `resolution` float32 thresholds.
    radius_ : float
        The threshold range: the thresholds run from `-radius_` to `radius_`.
    n_dims_ : int
        The dimension P of the training shapes.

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

    def fit(self, X, y=None):
        """Draw the directions for the shapes' dimension and set the thresholds (learning the
        radius from `X` when it is "auto")."""
        self._check_params()
        stack = _Stack(X, self.position, self.centre)
        if stack.dim is None:
            raise ValueError("the training shapes have no points")
        radius = self._learn_radius(stack.points)
        thresholds = _backend.thresholds(radius, self.resolution)
        if not np.isfinite(thresholds).all():
            raise ValueError(
                f"radius {radius:.6g} is too large for float32 thresholds: they are computed as k * 2 * radius "
                f"/ (resolution - 1) - radius in float32, so 2 * radius * {max(self.resolution - 1, 1)} must stay "
                "below 3.4e38"
            )
        self.directions_ = self._draw_directions(stack.dim)
        self.radius_ = radius
        self.thresholds_ = thresholds
        self.n_dims_ = stack.dim
        return self

    def transform(self, X):
        """The transforms of the shapes `X`, one flattened (threshold, direction) row each."""
        check_is_fitted(self)
        stack = _Stack(X, self.position, self.centre, dim=self.n_dims_)
        if stack.dim != self.n_dims_:
            raise ValueError(f"the shapes have {stack.dim} coordinates, but the vectorizer was fitted on {self.n_dims_}")
        heights = _backend.heights(stack.points, self.directions_)
        self._check_range(heights, stack)
        if not self.verbose:
            return self._transform_objects(heights, stack.batch, stack.edges, stack.faces, stack.count)
        from tqdm import tqdm

        steps = min(stack.count, PROGRESS_STEPS)
        bounds = np.arange(steps + 1) * stack.count // steps
        rows = []
        with tqdm(total=stack.count, unit="shape", desc=type(self).__name__) as bar:
            for start, stop in zip(bounds[:-1], bounds[1:]):
                rows.append(self._transform_objects(*stack.objects(heights, start, stop)))
                bar.update(stop - start)
        return np.concatenate(rows)

    def get_feature_names_out(self, input_features=None):
        """Column names `ect_t{i}_d{j}`: threshold i, direction j."""
        check_is_fitted(self)
        directions = range(self.directions_.shape[1])
        return np.array([f"ect_t{t}_d{d}" for t in range(self.resolution) for d in directions], dtype=object)

    def __sklearn_tags__(self):
        tags = super().__sklearn_tags__()
        # The input is a sequence of shapes, not a feature matrix.
        tags.input_tags.two_d_array = False
        tags.requires_fit = True
        return tags

    def _check_params(self):
        def whole(name, least):
            value = getattr(self, name)
            if not isinstance(value, numbers.Integral) or isinstance(value, bool) or value < least:
                raise ValueError(f"{name} must be an integer >= {least}, got {value!r}")

        def one_of(name, choices):
            if getattr(self, name) not in choices:
                raise ValueError(f"{name} must be one of {', '.join(map(repr, choices))}, got {getattr(self, name)!r}")

        one_of("kind", KINDS)
        one_of("out_of_range", OUT_OF_RANGE)
        whole("resolution", 1)
        whole("seed", 0)
        if isinstance(self.directions, str):
            whole("n_directions", 1)
        if not (self.radius == "auto" or isinstance(self.radius, numbers.Real) and 0 < self.radius < np.inf):
            raise ValueError(f"radius must be a positive finite number or 'auto', got {self.radius!r}")
        if not isinstance(self.scale, numbers.Real) or not self.scale > 0:
            raise ValueError(f"scale must be a positive number, got {self.scale!r}")
        if not isinstance(self.verbose, numbers.Integral) or self.verbose < 0:  # True and False too
            raise ValueError(f"verbose must be an integer >= 0, got {self.verbose!r}")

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

    def _check_range(self, heights, stack):
        """Warns about, or refuses, shapes with a height beyond the radius (as `out_of_range`
        says): the thresholds do not reach such parts."""
        if self.out_of_range == "ignore" or not len(heights):
            return
        radius = float(np.float32(self.radius_))  # the thresholds' own, rounded to float32
        shapes = np.flatnonzero(stack.starts[:-1] < stack.starts[1:])
        highest = np.maximum.reduceat(heights.max(axis=1), stack.starts[shapes]).astype(np.float64)
        lowest = np.minimum.reduceat(heights.min(axis=1), stack.starts[shapes]).astype(np.float64)
        reach = np.maximum(highest, -lowest)
        beyond = reach > radius
        if not beyond.any():
            return
        worst = np.argmax(reach)
        height = highest[worst] if highest[worst] >= -lowest[worst] else lowest[worst]
        named = ", ".join(map(str, shapes[beyond][:LISTED_SHAPES]))
        more = beyond.sum() - LISTED_SHAPES
        message = (
            f"{beyond.sum()} of {stack.count} shapes reach beyond the radius {radius:.6g} set in fit: shapes "
            f"{named}{f' and {more} more' if more > 0 else ''}; shape {shapes[worst]} reaches height {height:.6g} "
            f"({abs(height) / radius:.3g} times the radius). Their transforms are clipped: heights above "
            f"{radius:.6g} are never counted, those below {-radius:.6g} count at every threshold. Refit on shapes "
            "like these or with a larger radius, or pass out_of_range='ignore' to clip silently"
        )
        if self.out_of_range == "raise":
            raise ValueError(message)
        # The caller of transform, past scikit-learn's wrapper of it (set_output).
        warnings.warn(message, OutOfRangeWarning, stacklevel=4)

    def _transform_objects(self, heights, batch, edges, faces, count):
        lin = self.thresholds_
        if self.kind == "smooth":
            ect = _backend.smooth(heights, batch, edges, faces, lin, count, self.scale)
        else:
            ect = _backend.exact(heights, batch, edges, faces, lin, count)
            ect = sect(ect, lin) if self.kind == "sect" else ect
        return ect.reshape(count, -1).astype(np.float32, copy=False)


class _Stack:
    """All shapes of a call as one batch: stacked float32 points (translated to their centroids
    when `centre`), the int64 object index of each point, the first row of each object in
    `starts` (one more entry: the number of rows), and edges and faces in the stacked numbering
    (None when no shape has any). `dim` is the dimension taken when no shape has a point (None:
    unknown)."""

    def __init__(self, X, position, centre, dim=None):
        if isinstance(X, np.ndarray) and X.ndim == 3:  # B x V x P: equal point clouds
            self.count, size, self.dim = X.shape
            with _overflow_checked_below():
                self.points = np.ascontiguousarray(X.reshape(self.count * size, self.dim), dtype=np.float32)
            self.batch = np.repeat(np.arange(self.count, dtype=np.int64), size)
            shapes = ()
        else:
            if isinstance(X, (str, bytes)) or not hasattr(X, "__len__"):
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
        if self.faces is not None and self.edges is None:
            self.edges = np.empty((2, 0), np.int64)

    def objects(self, heights, start, stop):
        """The heights, batch, edges, faces and count of objects start .. stop - 1 alone,
        renumbered from 0, as `_backend`'s transforms take them."""
        first, last = self.starts[start], self.starts[stop]

        def own(simplices):
            if simplices is None:
                return None
            # A simplex belongs to the object of its first vertex; objects follow each other.
            lo, hi = np.searchsorted(self.batch[simplices[0]], [start, stop])
            return simplices[:, lo:hi] - first

        return heights[first:last], self.batch[first:last] - start, own(self.edges), own(self.faces), stop - start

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
