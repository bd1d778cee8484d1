"""Euler Characteristic Transforms of point clouds, graphs and triangle meshes.

Type stubs of the native module `kelvano`, installed as the stub-only package `kelvano-stubs`:
type checkers do not read a stub that lies beside a single-file extension module, but they all
find `<module>-stubs/__init__.pyi`.
"""
from typing import SupportsFloat, SupportsIndex

import numpy as np
import numpy.typing as npt

__all__: list[str]

# Arrays must already have exactly this element type (nothing is cast); any strides are read.
_F32Array = npt.NDArray[np.float32]
_I64Array = npt.NDArray[np.int64]
# Counts and seeds: an int or anything with __index__ (NumPy integers), 0 .. 2**64 - 1.
_Count = SupportsIndex
# radius and scale: anything the interpreter turns into a float, rounded to float32.
_Real = SupportsFloat | SupportsIndex

def generate_uniform_directions(num_thetas: _Count, d: _Count, seed: _Count) -> _F32Array:
    """Random unit directions, uniformly distributed on the sphere, from a seed.

    Each direction is a vector of independent standard normal values scaled to unit length. The
    result is a pure function of the three arguments: equal arguments give identical bits, and no
    global or system random state is read or changed.

    Parameters
    ----------
    num_thetas : int
        Number of directions, 0 or more.
    d : int
        Number of coordinates of each direction.
    seed : int
        Seed, 0 .. 2**64 - 1.

    Returns
    -------
    float32 array, d x num_thetas
        One unit direction per column.

    See Also
    --------
    generate_multiview_directions : evenly spaced directions instead of random ones.
    """

def generate_2d_directions(num_thetas: _Count) -> _F32Array:
    """Evenly spaced directions in the plane, starting at +y.

    Column i is (sin θ, cos θ) with θ = 2π i / num_thetas, computed in float32: column 0 is
    (0, 1), and the angle turns towards +x (θ = 90 degrees is (1, 0)).

    Parameters
    ----------
    num_thetas : int
        Number of directions, 0 or more.

    Returns
    -------
    float32 array, 2 x num_thetas
        One unit direction per column; row 0 holds the sines, row 1 the cosines.
    """

def generate_multiview_directions(num_thetas: _Count, d: _Count) -> _F32Array:
    """Evenly spaced directions in each coordinate plane of d-dimensional space.

    The planes are the coordinate pairs (a, b) with a < b in the order (0, 1), (0, 2), ...,
    (0, d-1), (1, 2), ...; with P = d (d - 1) / 2 planes, each receives num_thetas // P directions
    and the first also the remainder, in consecutive columns. The k-th of a plane's m directions
    has sin θ in row a and cos θ in row b (θ = 2π k / m) and zeros elsewhere: it starts at the
    plane's second axis.

    Parameters
    ----------
    num_thetas : int
        Number of directions in all, 0 or more. With fewer than P, all lie in the first plane.
    d : int
        Number of coordinates. For d = 2 the result is `generate_2d_directions(num_thetas)`;
        for d < 2 it is all zeros.

    Returns
    -------
    float32 array, d x num_thetas
        One direction per column.
    """

def generate_spherical_grid_directions(num_thetas: _Count, num_phis: _Count) -> _F32Array:
    """A longitude-latitude grid of directions on the unit sphere.

    Column j * num_thetas + (k - 1) is (cos φ sin θ, sin φ sin θ, cos θ), with the azimuth
    φ = 2π j / num_phis (j = 0 .. num_phis - 1) and the polar angle θ = k π / (num_thetas + 2)
    (k = 1 .. num_thetas): the poles are left out, and the polar angles are not symmetric about
    the equator.

    Parameters
    ----------
    num_thetas : int
        Number of polar angles, 0 or more.
    num_phis : int
        Number of azimuths, 0 or more.

    Returns
    -------
    float32 array, 3 x (num_thetas * num_phis)
        One unit direction per column, azimuth by azimuth.
    """

def normalize_directions(v: _F32Array) -> _F32Array:
    """The directions scaled to unit length.

    Each column is divided by its float32 Euclidean norm; a column whose norm is at most 1e-10
    (or NaN) is left as it is. `v` itself is not modified.

    Parameters
    ----------
    v : float32 array, d x n
        One direction per column.

    Returns
    -------
    float32 array, d x n
        The scaled directions.

    Examples
    --------
    A zero column has no direction and stays zero, without a warning:

    >>> kelvano.normalize_directions(np.array([[3.0, 0.0], [4.0, 0.0]], np.float32))
    array([[0.6, 0. ],
           [0.8, 0. ]], dtype=float32)
    """

def compute_ect_points_forward(
    nh: _F32Array, batch: _I64Array, lin: _F32Array, dim_size: _Count, scale: _Real = 50.0
) -> _F32Array:
    """Smoothed Euler Characteristic Transform of point sets.

    For each node i, direction j and threshold t = lin[k], the node adds the smoothed step
    sigmoid(scale * (t - nh[i, j])) to its object's cell [batch[i], k, j]: a smoothed count of
    the object's nodes below each threshold.

    Parameters
    ----------
    nh : float32 array, N x D
        Node heights, [node, direction] (`compute_node_heights`).
    batch : int64 array, N
        Object index of each node, in 0 .. dim_size - 1. Entries after the N-th are checked but
        not used.
    lin : float32 array, T
        Thresholds, in any order (`generate_lin`).
    dim_size : int
        Number of objects, at least 1. An object that no node names gets zeros.
    scale : float, default 50.0
        Sharpness of the step: it rises from 0.01 to 0.99 within about 9.2 / scale of a node's
        height, and a node exactly at a threshold adds 0.5. Rounded to float32.

    Returns
    -------
    float32 array, dim_size x T x D
        [object, threshold, direction].

    Raises
    ------
    ValueError
        `dim_size` is 0, or an entry of `batch` lies outside 0 .. dim_size - 1.
    InternalFailure
        `batch` has fewer entries than `nh` has rows.

    See Also
    --------
    compute_ect_points_backward : its gradient.
    compute_ect_points_forward_parallel : the same result on all cores.
    compute_ect_batch_parallel : from points to transforms in one call.

    Examples
    --------
    Three points, one object, two directions, a sharp step:

    >>> nh = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]], np.float32)
    >>> lin = np.array([-0.5, 0.5, 1.5], np.float32)
    >>> kelvano.compute_ect_points_forward(nh, np.zeros(3, np.int64), lin, 1, 500.0)
    array([[[0., 0.],
            [2., 2.],
            [3., 3.]]], dtype=float32)
    """

def compute_ect_points_backward(
    nh: _F32Array, batch: _I64Array, lin: _F32Array, grad_output: _F32Array, scale: _Real = 50.0
) -> _F32Array:
    """Gradient of the smoothed point transform with respect to the node heights.

    The vector-Jacobian product of `compute_ect_points_forward`: entry [i, j] is the sum over the
    thresholds k of grad_output[batch[i], k, j] times the slope -scale * s * (1 - s) of node i's
    step s at lin[k].

    Parameters
    ----------
    nh : float32 array, N x D
        Node heights, as given to the forward function.
    batch : int64 array, N
        Object index of each node, in 0 .. B - 1 where B is the first extent of `grad_output`.
    lin : float32 array, T
        Thresholds, as given to the forward function.
    grad_output : float32 array, B x T x D
        Gradient of the loss with respect to the forward result. Larger extents along the
        threshold and direction axes are accepted; only the first T and D entries are read.
    scale : float, default 50.0
        The forward function's scale.

    Returns
    -------
    float32 array, N x D
        Gradient with respect to `nh`. The thresholds, `scale` and the indices get none.

    Raises
    ------
    ValueError
        `grad_output` has a first extent of 0, or an entry of `batch` lies outside 0 .. B - 1.
    InternalFailure
        `batch` has fewer entries than `nh` has rows, or `grad_output` fewer than T thresholds or
        D directions.

    See Also
    --------
    compute_ect_points_forward : the transform.
    compute_ect_points_backward_parallel : the same result on all cores.
    """

def compute_ect_points_derivative_forward(
    nh: _F32Array, batch: _I64Array, lin: _F32Array, dim_size: _Count, scale: _Real = 100.0
) -> _F32Array:
    """Derivative transform: the sum of the steps' bumps instead of the steps.

    Each node adds p = (1 - s) * s, where s is its smoothed step at the threshold: a peak of 0.25
    centred on the node's height. This is the derivative of the point transform along the
    threshold axis, divided by `scale`.

    Parameters
    ----------
    nh : float32 array, N x D
        Node heights, [node, direction].
    batch : int64 array, N
        Object index of each node, in 0 .. dim_size - 1.
    lin : float32 array, T
        Thresholds, in any order.
    dim_size : int
        Number of objects, at least 1.
    scale : float, default 100.0
        Sharpness of the step; the bumps narrow as it grows, their height stays 0.25.

    Returns
    -------
    float32 array, dim_size x T x D
        [object, threshold, direction].

    Raises
    ------
    ValueError
        `dim_size` is 0, or an entry of `batch` lies outside 0 .. dim_size - 1.
    InternalFailure
        `batch` has fewer entries than `nh` has rows.

    See Also
    --------
    compute_ect_points_derivative_backward : its gradient.
    compute_ect_points_forward : the transform whose derivative this is.
    """

def compute_ect_points_derivative_backward(
    nh: _F32Array, batch: _I64Array, lin: _F32Array, grad_output: _F32Array, scale: _Real = 100.0
) -> _F32Array:
    """Gradient of the derivative transform with respect to the node heights.

    Entry [i, j] is the sum over the thresholds k of grad_output[batch[i], k, j] times the slope
    -scale * s * (1 - s) * (1 - 2 s) of node i's bump at lin[k].

    Parameters
    ----------
    nh : float32 array, N x D
        Node heights, as given to the forward function.
    batch : int64 array, N
        Object index of each node, in 0 .. B - 1 where B is the first extent of `grad_output`.
    lin : float32 array, T
        Thresholds, as given to the forward function.
    grad_output : float32 array, B x T x D
        Gradient of the loss with respect to the forward result. Larger extents along the
        threshold and direction axes are accepted; only the first T and D entries are read.
    scale : float, default 100.0
        The forward function's scale.

    Returns
    -------
    float32 array, N x D
        Gradient with respect to `nh`. The thresholds, `scale` and the indices get none.

    Raises
    ------
    ValueError
        `grad_output` has a first extent of 0, or an entry of `batch` lies outside 0 .. B - 1.
    InternalFailure
        `batch` has fewer entries than `nh` has rows, or `grad_output` fewer than T thresholds or
        D directions.

    See Also
    --------
    compute_ect_points_derivative_forward : the transform.
    """

def compute_ect_edges_forward(
    nh: _F32Array,
    batch: _I64Array,
    edge_index: _I64Array,
    lin: _F32Array,
    dim_size: _Count,
    scale: _Real = 50.0,
) -> _F32Array:
    """Smoothed Euler Characteristic Transform of graphs: nodes minus edges.

    The point transform of the nodes minus the point transform of the edges, each edge taken as
    a point at the larger of its two endpoint heights (an edge lies below a threshold when both
    its endpoints do). With a sharp step, the cell at a threshold is the number of nodes minus
    the number of edges below it: the Euler characteristic of that part of the graph.

    Parameters
    ----------
    nh : float32 array, N x D
        Node heights, [node, direction].
    batch : int64 array, N
        Object index of each node, in 0 .. dim_size - 1.
    edge_index : int64 array, 2 x E
        Column e holds the two endpoints of edge e, as row indices of `nh`. An edge counts in the
        object of its first endpoint; duplicates count as often as they appear. Only the first 2 rows are read: an
        E x 2 array (one edge per row, as trimesh and networkx give them) is read wrongly and
        without an error; pass its transpose, `edges.T` (any strides are read).
    lin : float32 array, T
        Thresholds, in any order.
    dim_size : int
        Number of objects, at least 1.
    scale : float, default 50.0
        Sharpness of the step.

    Returns
    -------
    float32 array, dim_size x T x D
        [object, threshold, direction].

    Raises
    ------
    ValueError
        `dim_size` is 0, or an entry of `batch` lies outside 0 .. dim_size - 1.
    InternalFailure
        An endpoint in `edge_index` is negative or not a row of `nh`, or `edge_index` has fewer
        than 2 rows; `batch` has fewer entries than `nh` has rows. The edges are not checked
        before the call: check them yourself where they come from outside.

    See Also
    --------
    compute_ect_edges_backward : its gradient.
    compute_ect_faces_forward : with triangles as well.
    """

def compute_ect_edges_backward(
    nh: _F32Array,
    batch: _I64Array,
    edge_index: _I64Array,
    lin: _F32Array,
    grad_output: _F32Array,
    scale: _Real = 50.0,
) -> _F32Array:
    """Gradient of the graph transform with respect to the node heights.

    The node term is that of `compute_ect_points_backward`; each edge's term goes, for each
    direction, to the endpoint that gave the edge its height, and to the second endpoint
    (edge_index[1, e]) when both are equally high.

    Parameters
    ----------
    nh : float32 array, N x D
        Node heights, as given to the forward function.
    batch : int64 array, N
        Object index of each node, in 0 .. B - 1 where B is the first extent of `grad_output`.
    edge_index : int64 array, 2 x E
        Column e holds the two endpoints of edge e, as row indices of `nh`. An edge counts in the
        object of its first endpoint; duplicates count as often as they appear. Only the first 2 rows are read: an
        E x 2 array (one edge per row, as trimesh and networkx give them) is read wrongly and
        without an error; pass its transpose, `edges.T` (any strides are read).
    lin : float32 array, T
        Thresholds, as given to the forward function.
    grad_output : float32 array, B x T x D
        Gradient of the loss with respect to the forward result. Larger extents along the
        threshold and direction axes are accepted; only the first T and D entries are read.
    scale : float, default 50.0
        The forward function's scale.

    Returns
    -------
    float32 array, N x D
        Gradient with respect to `nh`. The thresholds, `scale` and the indices get none.

    Raises
    ------
    ValueError
        `grad_output` has a first extent of 0, or an entry of `batch` lies outside 0 .. B - 1.
    InternalFailure
        `batch` has fewer entries than `nh` has rows, or `grad_output` fewer than T thresholds or
        D directions.
        An endpoint in `edge_index` is negative or not a row of `nh`.

    See Also
    --------
    compute_ect_edges_forward : the transform.
    """

def compute_ect_faces_forward(
    nh: _F32Array,
    batch: _I64Array,
    edge_index: _I64Array,
    face: _I64Array,
    lin: _F32Array,
    dim_size: _Count,
    scale: _Real = 50.0,
) -> _F32Array:
    """Smoothed Euler Characteristic Transform of triangle meshes: nodes minus edges plus faces.

    The graph transform of the nodes and edges (`compute_ect_edges_forward`) plus the point
    transform of the triangles, each taken as a point at the height of its highest vertex. Pass
    the mesh's edges as well as its triangles: the result is the whole alternating sum
    V - E + F of the part of the mesh below each threshold.

    Parameters
    ----------
    nh : float32 array, N x D
        Node heights, [node, direction].
    batch : int64 array, N
        Object index of each node, in 0 .. dim_size - 1.
    edge_index : int64 array, 2 x E
        Column e holds the two endpoints of edge e, as row indices of `nh`. An edge counts in the
        object of its first endpoint; duplicates count as often as they appear. Only the first 2 rows are read: an
        E x 2 array (one edge per row, as trimesh and networkx give them) is read wrongly and
        without an error; pass its transpose, `edges.T` (any strides are read).
    face : int64 array, 3 x F
        Column f holds the three vertices of triangle f, as row indices of `nh`. A triangle counts
        in the object of its first vertex. Only the first 3 rows are read: an
        F x 3 array (one triangle per row, as trimesh gives them) is read wrongly and without an
        error; pass its transpose, `faces.T`.
    lin : float32 array, T
        Thresholds, in any order.
    dim_size : int
        Number of objects, at least 1.
    scale : float, default 50.0
        Sharpness of the step.

    Returns
    -------
    float32 array, dim_size x T x D
        [object, threshold, direction].

    Raises
    ------
    ValueError
        `dim_size` is 0, or an entry of `batch` lies outside 0 .. dim_size - 1.
    InternalFailure
        An index in `edge_index` or `face` is negative or not a row of `nh`, or either has too
        few rows; `batch` has fewer entries than `nh` has rows.

    See Also
    --------
    compute_ect_faces_backward : its gradient.

    Examples
    --------
    One filled triangle: below every vertex it counts 0, above them V - E + F = 1:

    >>> nh = np.array([[0.0], [1.0], [0.0]], np.float32)
    >>> edges = np.array([[0, 1, 2], [1, 2, 0]])  # 2 x E: one edge per column
    >>> face = np.array([[0], [1], [2]])           # 3 x F: one triangle per column
    >>> lin = np.array([-0.5, 0.5, 1.5], np.float32)
    >>> kelvano.compute_ect_faces_forward(nh, np.zeros(3, np.int64), edges, face, lin, 1, 500.0)
    array([[[0.],
            [1.],
            [1.]]], dtype=float32)

    Edges and triangles held one per row, as mesh libraries give them, go in transposed:
    `edge_index=edges_by_row.T, face=faces_by_row.T`.
    """

def compute_ect_faces_backward(
    nh: _F32Array,
    batch: _I64Array,
    edge_index: _I64Array,
    face: _I64Array,
    lin: _F32Array,
    grad_output: _F32Array,
    scale: _Real = 50.0,
) -> _F32Array:
    """Gradient of the mesh transform with respect to the node heights.

    The node and edge terms are those of `compute_ect_edges_backward`; each triangle's term goes,
    for each direction, to the vertex that gave the triangle its height, and to the first of the
    highest ones (in the order of the rows of `face`) when several are equally high.

    Parameters
    ----------
    nh : float32 array, N x D
        Node heights, as given to the forward function.
    batch : int64 array, N
        Object index of each node, in 0 .. B - 1 where B is the first extent of `grad_output`.
    edge_index : int64 array, 2 x E
        Column e holds the two endpoints of edge e, as row indices of `nh`. An edge counts in the
        object of its first endpoint; duplicates count as often as they appear. Only the first 2 rows are read: an
        E x 2 array (one edge per row, as trimesh and networkx give them) is read wrongly and
        without an error; pass its transpose, `edges.T` (any strides are read).
    face : int64 array, 3 x F
        Column f holds the three vertices of triangle f, as row indices of `nh`. A triangle counts
        in the object of its first vertex. Only the first 3 rows are read: an
        F x 3 array (one triangle per row, as trimesh gives them) is read wrongly and without an
        error; pass its transpose, `faces.T`.
    lin : float32 array, T
        Thresholds, as given to the forward function.
    grad_output : float32 array, B x T x D
        Gradient of the loss with respect to the forward result. Larger extents along the
        threshold and direction axes are accepted; only the first T and D entries are read.
    scale : float, default 50.0
        The forward function's scale.

    Returns
    -------
    float32 array, N x D
        Gradient with respect to `nh`. The thresholds, `scale` and the indices get none.

    Raises
    ------
    ValueError
        `grad_output` has a first extent of 0, or an entry of `batch` lies outside 0 .. B - 1.
    InternalFailure
        `batch` has fewer entries than `nh` has rows, or `grad_output` fewer than T thresholds or
        D directions.
        An index in `edge_index` or `face` is negative or not a row of `nh`.

    See Also
    --------
    compute_ect_faces_forward : the transform.
    """

def compute_ect_channels_forward(
    nh: _F32Array,
    batch: _I64Array,
    channels: _I64Array,
    lin: _F32Array,
    dim_size: _Count,
    max_channels: _Count,
    scale: _Real = 500.0,
) -> _F32Array:
    """Smoothed point transform per object and channel.

    Every node carries a channel as well as an object, and each (object, channel) pair gets its
    own point transform. Note the layout: the direction axis comes before the threshold axis,
    unlike the other transforms. For each channel c, result[:, :, :, c] is
    `compute_ect_points_forward` of that channel's nodes with its last two axes swapped, bit for
    bit.

    Parameters
    ----------
    nh : float32 array, N x D
        Node heights, [node, direction].
    batch : int64 array, N
        Object index of each node, in 0 .. dim_size - 1.
    channels : int64 array, N
        Channel of each node, in 0 .. max_channels - 1.
    lin : float32 array, T
        Thresholds, in any order.
    dim_size : int
        Number of objects, at least 1.
    max_channels : int
        Number of channels, at least 1.
    scale : float, default 500.0
        Sharpness of the step.

    Returns
    -------
    float32 array, dim_size x D x T x max_channels
        [object, direction, threshold, channel].

    Raises
    ------
    ValueError
        `dim_size` or `max_channels` is 0 (the message is "dim_size must be >= 1" for both), or an
        entry of `batch` or `channels` is out of range (`batch` is checked first).
    InternalFailure
        `batch` or `channels` has fewer entries than `nh` has rows.

    See Also
    --------
    compute_ect_channels_backward : its gradient.
    compute_ect_channels_forward_parallel : the same result on all cores.
    """

def compute_ect_channels_backward(
    nh: _F32Array,
    batch: _I64Array,
    channels: _I64Array,
    lin: _F32Array,
    grad_output: _F32Array,
    scale: _Real = 500.0,
) -> _F32Array:
    """Gradient of the channel transform with respect to the node heights.

    Entry [i, j] is the sum over the thresholds k of grad_output[batch[i], j, k, channels[i]]
    times the slope of node i's step at lin[k]. There is no parallel twin.

    Parameters
    ----------
    nh : float32 array, N x D
        Node heights, as given to the forward function.
    batch : int64 array, N
        Object index of each node, in 0 .. B - 1 where B is the first extent of `grad_output`.
    channels : int64 array, N
        Channel of each node, in 0 .. C - 1 where C is the fourth extent of `grad_output`.
    lin : float32 array, T
        Thresholds, as given to the forward function.
    grad_output : float32 array, B x D x T x C
        Gradient of the loss with respect to the forward result, in its layout
        [object, direction, threshold, channel]. Larger extents along the direction and threshold
        axes are accepted; only the first D and T entries are read.
    scale : float, default 500.0
        The forward function's scale.

    Returns
    -------
    float32 array, N x D
        Gradient with respect to `nh`.

    Raises
    ------
    ValueError
        The first or fourth extent of `grad_output` is 0, or an entry of `batch` or `channels` is
        out of range.
    InternalFailure
        `batch` or `channels` has fewer entries than `nh` has rows, or `grad_output` fewer than D
        directions or T thresholds.

    See Also
    --------
    compute_ect_channels_forward : the transform.
    """

def compute_fast_ect(nh: _F32Array, resolution: _Count) -> _F32Array:
    """Hard-threshold transform of a point set by counting: no smoothing, no threshold grid.

    The thresholds are fixed by `resolution` (R) alone and cover the heights from -1 to 1, so the
    points should lie in the unit ball and the directions be unit vectors. A height h goes to cell
    floor((h + 1) * R / 2), evaluated in float32 and clamped to 0 .. R - 1 (heights beyond the
    range, infinities and NaN land in the first or last cell, NaN in the first). Row k counts the
    heights in cells 0 .. k, that is those below t_k = -1 + 2 (k + 1) / R: the last row counts
    every node, and a node exactly at t_k is counted from row k + 1 on. As the cell is computed in
    float32, a height within about one float32 step of a threshold can land in the cell above it.
    Counts are exact up to 2**24.

    Parameters
    ----------
    nh : float32 array, N x D
        Node heights, [node, direction].
    resolution : int
        Number of thresholds R, at least 1.

    Returns
    -------
    float32 array, resolution x D
        [threshold, direction]: the number of heights below each threshold.

    Raises
    ------
    ValueError
        `resolution` is 0.

    See Also
    --------
    compute_fast_ect_batched : per object.
    compute_fast_ect_parallel : the same result on all cores.

    Examples
    --------
    Four heights in [-1, 1] and four thresholds, which lie at -0.5, 0, 0.5 and 1:

    >>> nh = np.array([[-0.9], [-0.2], [0.3], [0.8]], np.float32)
    >>> kelvano.compute_fast_ect(nh, 4)
    array([[1.],
           [2.],
           [3.],
           [4.]], dtype=float32)
    """

def compute_fast_ect_batched(
    nh: _F32Array, batch: _I64Array, dim_size: _Count, resolution: _Count
) -> _F32Array:
    """Hard-threshold transform by counting, per object.

    As `compute_fast_ect`, with each node counted in its object's slice.

    Parameters
    ----------
    nh : float32 array, N x D
        Node heights, [node, direction].
    batch : int64 array, N
        Object index of each node, in 0 .. dim_size - 1.
    dim_size : int
        Number of objects, at least 1.
    resolution : int
        Number of thresholds, at least 1.

    Returns
    -------
    float32 array, dim_size x resolution x D
        [object, threshold, direction].

    Raises
    ------
    ValueError
        `dim_size` is 0 (checked first), `resolution` is 0, or an entry of `batch` lies outside
        0 .. dim_size - 1.
    InternalFailure
        `batch` has fewer entries than `nh` has rows.

    See Also
    --------
    compute_fast_ect_batched_parallel : the same result on all cores.
    """

def compute_ect_points_forward_parallel(
    nh: _F32Array, batch: _I64Array, lin: _F32Array, dim_size: _Count, scale: _Real = 50.0
) -> _F32Array:
    """The same as `compute_ect_points_forward`, on all cores, with the same bits.

    The same arguments, checks and result as the sequential function, whose parameters are
    described there. The result does not depend on the number of workers: the pool is
    OpenMP's, `OMP_NUM_THREADS` sets its size and `threadpoolctl` limits it; in a child process
    forked after the pool started, the call runs on the calling thread.

    See Also
    --------
    compute_ect_points_forward : the sequential function.
    """

def compute_ect_points_backward_parallel(
    nh: _F32Array, batch: _I64Array, lin: _F32Array, grad_output: _F32Array, scale: _Real = 50.0
) -> _F32Array:
    """The same as `compute_ect_points_backward`, on all cores, with the same bits.

    The same arguments, checks and result as the sequential function, whose parameters are
    described there. The result does not depend on the number of workers: the pool is
    OpenMP's, `OMP_NUM_THREADS` sets its size and `threadpoolctl` limits it; in a child process
    forked after the pool started, the call runs on the calling thread.

    See Also
    --------
    compute_ect_points_backward : the sequential function.
    """

def compute_fast_ect_parallel(nh: _F32Array, resolution: _Count) -> _F32Array:
    """The same as `compute_fast_ect`, on all cores, with the same bits.

    The same arguments, checks and result as the sequential function, whose parameters are
    described there. The result does not depend on the number of workers: the pool is
    OpenMP's, `OMP_NUM_THREADS` sets its size and `threadpoolctl` limits it; in a child process
    forked after the pool started, the call runs on the calling thread.

    See Also
    --------
    compute_fast_ect : the sequential function.
    """

def compute_fast_ect_batched_parallel(
    nh: _F32Array, batch: _I64Array, dim_size: _Count, resolution: _Count
) -> _F32Array:
    """The same as `compute_fast_ect_batched`, on all cores, with the same bits.

    The same arguments, checks and result as the sequential function, whose parameters are
    described there. The result does not depend on the number of workers: the pool is
    OpenMP's, `OMP_NUM_THREADS` sets its size and `threadpoolctl` limits it; in a child process
    forked after the pool started, the call runs on the calling thread.

    See Also
    --------
    compute_fast_ect_batched : the sequential function.
    """

def compute_ect_channels_forward_parallel(
    nh: _F32Array,
    batch: _I64Array,
    channels: _I64Array,
    lin: _F32Array,
    dim_size: _Count,
    max_channels: _Count,
    scale: _Real = 500.0,
) -> _F32Array:
    """The same as `compute_ect_channels_forward`, on all cores, with the same bits.

    The same arguments, checks and result as the sequential function, whose parameters are
    described there;
    its layout is [object, direction, threshold, channel]. The result does not depend on the number of workers: the pool is
    OpenMP's, `OMP_NUM_THREADS` sets its size and `threadpoolctl` limits it; in a child process
    forked after the pool started, the call runs on the calling thread.

    See Also
    --------
    compute_ect_channels_forward : the sequential function.
    """

def compute_node_heights_batch_parallel(x: _F32Array, v: _F32Array) -> _F32Array:
    """Node heights of every cloud of a stack, on all cores.

    Result [b] is `compute_node_heights(x[b], v)`, bit for bit.

    Parameters
    ----------
    x : float32 array, B x N x P
        B clouds of N points with P coordinates each.
    v : float32 array, P x M
        One direction per column, used as given (not normalised).

    Returns
    -------
    float32 array, B x N x M
        [cloud, node, direction].

    Raises
    ------
    InternalFailure
        `v` does not have P rows.
    """

def compute_ect_batch_parallel(
    x: _F32Array, v: _F32Array, radius: _Real, resolution: _Count, scale: _Real = 50.0
) -> _F32Array:
    """From points to smoothed transforms for a stack of clouds, on all cores.

    For each cloud b the thresholds `generate_lin(radius, resolution)`, the heights
    `compute_node_heights(x[b], v)` and their point transform, computed in one pass without
    returning the heights. Result [b] equals `compute_ect_points_forward` of those heights with
    every node in object 0, bit for bit.

    Parameters
    ----------
    x : float32 array, B x N x P
        B clouds of N points with P coordinates each.
    v : float32 array, P x M
        One direction per column, used as given (not normalised).
    radius : float
        The thresholds run from -radius to radius. Choose it to cover every height: at least the
        largest norm of a point (for unit directions), plus a margin of about 10 / scale so that the
        top threshold sees every node. Rounded to float32.
    resolution : int
        Number of thresholds, at least 2.
    scale : float, default 50.0
        Sharpness of the step.

    Returns
    -------
    float32 array, B x resolution x M
        [cloud, threshold, direction].

    Raises
    ------
    ValueError
        `resolution` is less than 2.
    InternalFailure
        `v` does not have P rows.
    """

def generate_lin(radius: _Real, resolution: _Count) -> _F32Array:
    """Evenly spaced float32 thresholds from -radius to radius.

    Value k is (k * 2 radius) / (resolution - 1) - radius, each operation in float32, so the first
    value is exactly -radius and the last can be one unit in the last place below radius (for
    example 0.69999987 for radius 0.7 and 14 thresholds). One threshold is 0.0, whatever
    `radius` is.

    Parameters
    ----------
    radius : float
        Half-width of the range; choose it to cover every node height (see
        `compute_ect_batch_parallel`). Rounded to float32; a negative radius gives a descending
        grid.
    resolution : int
        Number of thresholds, at least 1.

    Returns
    -------
    float32 array, resolution
        The thresholds, ascending for a positive radius.

    Raises
    ------
    ValueError
        `resolution` is 0.

    Examples
    --------
    >>> kelvano.generate_lin(1.0, 5)
    array([-1. , -0.5,  0. ,  0.5,  1. ], dtype=float32)
    """

def compute_node_heights(x: _F32Array, v: _F32Array) -> _F32Array:
    """Node heights: the height of every point along every direction, x @ v.

    A single-precision matrix product; `compute_node_heights_batch_parallel` and
    `compute_ect_batch_parallel` use the same routine and get the same bits.

    Parameters
    ----------
    x : float32 array, N x P
        N points with P coordinates each.
    v : float32 array, P x M
        One direction per column, used as given (not normalised). Directions given as rows
        (M x P) fail unless M = P, when they are taken as columns.

    Returns
    -------
    float32 array, N x M
        [node, direction]: the `nh` that the transforms take.

    Raises
    ------
    InternalFailure
        `v` does not have P rows.

    Examples
    --------
    >>> x = np.array([[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]], np.float32)
    >>> v = np.array([[1.0, 0.0], [0.0, 1.0]], np.float32)  # the directions +x and +y
    >>> kelvano.compute_node_heights(x, v)
    array([[0., 0.],
           [1., 0.],
           [0., 1.]], dtype=float32)
    """
