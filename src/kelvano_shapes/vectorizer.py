"""A scikit-learn transformer from shapes to Euler characteristic transforms."""
import numbers

import numpy as np
from sklearn.base import BaseEstimator, TransformerMixin
from sklearn.utils.validation import check_is_fitted

from kelvano_shapes import _backend
from kelvano_shapes.io import Shape, as_shape
from kelvano_shapes.transforms import sect

KINDS = ("smooth", "exact", "sect")
# The direction generators that need no parameter beyond a count.
GENERATORS = tuple(kind for kind in _backend.DIRECTION_KINDS if kind != "spherical_grid")

# "auto" places the top threshold this far past the farthest training node, so that the last
# rows count whole shapes (with the smoothed step too, for a sharp enough scale).
AUTO_RADIUS_MARGIN = 1.1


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
        training node from its shape's centroid (from the origin when `centre` is False).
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

    def fit(self, X, y=None):
        """Draw the directions for the shapes' dimension and set the thresholds (learning the
        radius from `X` when it is "auto")."""
        self._check_params()
        stack = _Stack(X, self.position, self.centre)
        if stack.dim is None:
            raise ValueError("the training shapes have no points")
        if isinstance(self.directions, str):
            if self.directions not in GENERATORS:
                raise ValueError(
                    f"directions must be one of {', '.join(map(repr, GENERATORS))} or an array, got {self.directions!r}"
                )
            directions = _backend.directions(self.directions, self.n_directions, stack.dim, self.seed)
        else:
            directions = np.array(self.directions, dtype=np.float32, ndmin=2)
            if directions.ndim != 2 or directions.shape[0] != stack.dim:
                raise ValueError(
                    f"directions must have one row per coordinate ({stack.dim}) and one column per "
                    f"direction, got shape {directions.shape}"
                )
        if self.radius == "auto":
            farthest = float(np.sqrt(np.max(np.sum(stack.points**2, axis=1), initial=0.0)))
            radius = AUTO_RADIUS_MARGIN * farthest if farthest > 0 else 1.0
        else:
            radius = float(self.radius)
        self.directions_ = directions
        self.radius_ = radius
        self.thresholds_ = _backend.thresholds(radius, self.resolution)
        self.n_dims_ = stack.dim
        return self

    def transform(self, X):
        """The transforms of the shapes `X`, one flattened (threshold, direction) row each."""
        check_is_fitted(self)
        stack = _Stack(X, self.position, self.centre, dim=self.n_dims_)
        if stack.dim != self.n_dims_:
            raise ValueError(f"the shapes have {stack.dim} coordinates, but the vectorizer was fitted on {self.n_dims_}")
        heights = _backend.heights(stack.points, self.directions_)
        lin = self.thresholds_
        if self.kind == "smooth":
            ect = _backend.smooth(heights, stack.batch, stack.edges, stack.faces, lin, stack.count, self.scale)
        else:
            ect = _backend.exact(heights, stack.batch, stack.edges, stack.faces, lin, stack.count)
            ect = sect(ect, lin) if self.kind == "sect" else ect
        return ect.reshape(stack.count, -1).astype(np.float32, copy=False)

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

        if self.kind not in KINDS:
            raise ValueError(f"kind must be one of {', '.join(map(repr, KINDS))}, got {self.kind!r}")
        whole("resolution", 1)
        whole("seed", 0)
        if isinstance(self.directions, str):
            whole("n_directions", 1)
        if not (self.radius == "auto" or isinstance(self.radius, numbers.Real) and self.radius > 0):
            raise ValueError(f"radius must be a positive number or 'auto', got {self.radius!r}")
        if not isinstance(self.scale, numbers.Real) or not self.scale > 0:
            raise ValueError(f"scale must be a positive number, got {self.scale!r}")


class _Stack:
    """All shapes of a call as one batch: stacked float32 points (translated to their centroids
    when `centre`), the int64 object index of each point, and edges and faces in the stacked
    numbering (None when no shape has any). `dim` is the dimension taken when no shape has a
    point (None: unknown)."""

    def __init__(self, X, position, centre, dim=None):
        if isinstance(X, np.ndarray) and X.ndim == 3:  # B x V x P: equal point clouds
            self.count, size, self.dim = X.shape
            self.points = np.ascontiguousarray(X.reshape(-1, self.dim), dtype=np.float32)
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
            self.points = np.concatenate(points, dtype=np.float32) if points else np.empty((0, 0), np.float32)
            self.batch = np.repeat(np.arange(self.count, dtype=np.int64), sizes)
        if self.count == 0:
            raise ValueError("expected at least one shape, got none")
        if centre and len(self.points):
            self.points = self.points - self._centroids()[self.batch]
        self.edges = self._simplices(shapes, "edges")
        self.faces = self._simplices(shapes, "faces")
        if self.faces is not None and self.edges is None:
            self.edges = np.empty((2, 0), np.int64)

    def _centroids(self):
        sizes = np.maximum(np.bincount(self.batch, minlength=self.count), 1)
        sums = [np.bincount(self.batch, weights=column, minlength=self.count) for column in self.points.T]
        return (np.stack(sums, axis=1) / sizes[:, None]).astype(np.float32)

    def _simplices(self, shapes, name):
        meshes = [(k, getattr(x, name)) for k, x in enumerate(shapes) if isinstance(x, Shape)]
        if not any(s.size for _, s in meshes):
            return None
        starts = np.searchsorted(self.batch, np.arange(self.count))
        return np.concatenate([s + starts[k] for k, s in meshes], axis=1)
