"""The NumPy reference of the image, volume and complex transforms against answers known by hand:
these pin the conventions (coordinates, constructions, weights, threshold ties) that the native
kernels are checked against. The smoothed references are held to the exact ones at a very steep
step, and their gradients to central differences of the smoothed transforms and, where ties decide
the route, to answers by hand."""
import itertools

import numpy as np
import pytest

import kelvano
import kelvano_shapes as ks
from cubical_reference import (
    CONSTRUCTIONS,
    complex_ect,
    cubical_coordinates,
    cubical_ect,
    image_ecc,
    smooth_complex_ect,
    smooth_complex_ect_backward,
    smooth_cubical_ect,
    smooth_cubical_ect_backward,
)

F32 = np.float32
# Above every height: the coordinates lie in [-0.5, 0.5]^ndim, so a unit direction gives at most
# sqrt(3) / 2.
ABOVE_ALL = np.array([1.0], F32)


def ring():
    image = np.ones((3, 3), np.uint8)
    image[1, 1] = 0
    return image


def hollow_cube():
    volume = np.ones((3, 3, 3), np.uint8)
    volume[1, 1, 1] = 0
    return volume


def diagonal(ndim):
    """Two pixels (voxels) that touch at one corner only."""
    image = np.zeros((2,) * ndim, bool)
    image[(0,) * ndim] = image[(1,) * ndim] = True
    return image


@pytest.mark.parametrize(
    "shape, construction, expected",
    [
        ((2, 3), "top", [(a, b) for a in (-1 / 3, 0, 1 / 3) for b in (-1 / 2, -1 / 6, 1 / 6, 1 / 2)]),
        ((2, 3), "vertex", [(a, b) for a in (-1 / 6, 1 / 6) for b in (-1 / 3, 0, 1 / 3)]),
        ((2, 1, 1), "top", [(a, b, c) for a in (-1 / 2, 0, 1 / 2) for b in (-1 / 4, 1 / 4) for c in (-1 / 4, 1 / 4)]),
        ((2, 1, 1), "vertex", [(-1 / 4, 0, 0), (1 / 4, 0, 0)]),
    ],
)
def test_coordinates_are_centred_and_scaled_by_the_longest_side(shape, construction, expected):
    got = cubical_coordinates(shape, construction)
    assert got.dtype == F32
    np.testing.assert_array_equal(got, np.array(expected, F32))


@pytest.mark.parametrize(
    "image, chi",
    [
        (ring(), {"top": 0, "vertex": 0}),
        (diagonal(2), {"top": 1, "vertex": 2}),
        (diagonal(3), {"top": 1, "vertex": 2}),
        (hollow_cube(), {"top": 2, "vertex": 2}),
        # A ring of voxels around an empty column: a solid torus.
        (np.pad(ring()[:, :, None], ((0, 0), (0, 0), (1, 1))), {"top": 0, "vertex": 0}),
        (np.ones((2, 3, 2), np.uint16), {"top": 1, "vertex": 1}),
    ],
    ids=["ring", "corner-pixels", "corner-voxels", "hollow-cube", "solid-torus", "block"],
)
@pytest.mark.parametrize("construction", CONSTRUCTIONS)
def test_euler_characteristic_of_the_whole_shape(image, chi, construction):
    v = kelvano.generate_uniform_directions(7, image.ndim, 3)
    got = cubical_ect(image[None], v, ABOVE_ALL, construction=construction)
    assert got.dtype == np.int32 and got.shape == (1, 1, 7)
    assert got.tolist() == [[[chi[construction]] * 7]]


def single_pixel():
    image = np.zeros((3, 3), np.uint8)
    image[0, 2] = 1
    return image


AXES = np.array([[1, 0], [0, 1]], F32)  # columns: +coordinate 0, +coordinate 1


@pytest.mark.parametrize(
    "image, construction, lin, expected",
    [
        # Corners at -1/2, -1/6, 1/6, 1/2. Along coordinate 0 the first row of corners, then the first
        # row of pixels; at 1/6 the edge between pixels (2, 1) and (1, 1) closes the ring.
        (ring(), "top", [-0.6, -0.5, -1 / 6, 1 / 6, 0.5, 1], [[0, 0], [1, 1], [1, 1], [0, 0], [0, 0], [0, 0]]),
        # Pixel centres at -1/3, 0, 1/3: a path, a longer path, then the closed ring.
        (ring(), "vertex", [-0.5, -1 / 3, 0, 1 / 3], [[0, 0], [1, 1], [1, 1], [0, 0]]),
        # Pixel (0, 2): low along coordinate 0, high along coordinate 1; its first edge counts at
        # the height of its corners (a threshold equal to a height counts).
        (single_pixel(), "top", [-0.5, 0, 1 / 6], [[1, 0], [1, 0], [1, 1]]),
        (single_pixel(), "vertex", [-0.5, -1 / 3, 0, 1 / 3], [[0, 0], [1, 0], [1, 0], [1, 1]]),
    ],
    ids=["ring-top", "ring-vertex", "pixel-top", "pixel-vertex"],
)
def test_sweeps_along_the_axes(image, construction, lin, expected):
    got = cubical_ect(image[None], AXES, np.array(lin, F32), construction=construction)
    np.testing.assert_array_equal(got[0], expected)


@pytest.mark.parametrize("construction", CONSTRUCTIONS)
@pytest.mark.parametrize("shape", [(2, 3, 4), (1, 2, 3, 2)], ids=["images", "volumes"])
def test_an_empty_image_has_no_cells(shape, construction):
    images = np.zeros(shape, np.float32)
    v = kelvano.generate_uniform_directions(5, len(shape) - 1, 1)
    lin = np.linspace(-1, 1, 4, dtype=F32)
    counts = cubical_ect(images, v, lin, construction=construction)
    sums = cubical_ect(images, v, lin, construction=construction, weighted=True)
    assert counts.dtype == np.int32 and sums.dtype == np.float64
    assert counts.shape == sums.shape == (shape[0], 4, 5)
    assert not counts.any() and not sums.any()
    # The intensity filtration covers the whole grid: all of it enters at 0.
    np.testing.assert_array_equal(image_ecc(images, lin, construction=construction), [[0, 0, 1, 1]] * shape[0])


@pytest.mark.parametrize("construction", CONSTRUCTIONS)
@pytest.mark.parametrize("shape, dtype", [((3, 5, 6), bool), ((2, 3, 4, 3), np.uint8), ((2, 4, 4), np.float64)])
def test_a_zero_one_image_weighs_what_it_counts(shape, dtype, construction):
    images = (np.random.default_rng(5).random(shape) < 0.6).astype(dtype)
    v = kelvano.generate_uniform_directions(6, len(shape) - 1, 2)
    lin = np.linspace(-0.9, 0.9, 7, dtype=F32)
    counts = cubical_ect(images, v, lin, construction=construction)
    np.testing.assert_array_equal(cubical_ect(images, v, lin, construction=construction, weighted=True), counts)
    assert counts.any()


@pytest.mark.parametrize(
    "construction, expected",
    [
        # corners 3 3 5 5 5 5, edges 3 5 5 (across) and 3 3 5 5 (along), squares 3 5
        ("top", 26 - 29 + 8),
        # vertices 3 5, edge 5
        ("vertex", 3 + 5 - 5),
    ],
)
def test_weights_are_the_largest_pixel_value(construction, expected):
    image = np.array([[[3, 5]]], np.uint8)
    got = cubical_ect(image, AXES, ABOVE_ALL, construction=construction, weighted=True)
    assert got.tolist() == [[[expected, expected]]]


def inverted_hollow_cube():
    return (1 - hollow_cube()).astype(np.float32)


@pytest.mark.parametrize(
    "image, lin, expected",
    [
        # The diagonal at 0, the rest at 1: the closed squares touch, the vertices do not.
        (1 - diagonal(2).astype(np.uint8), [-0.5, 0, 0.5, 1], {"top": [0, 1, 1, 1], "vertex": [0, 2, 2, 1]}),
        # A shell at 0 around a centre at 1: a sphere until the centre enters.
        (inverted_hollow_cube(), [-1, 0, 0.99, 1], {"top": [0, 2, 2, 1], "vertex": [0, 2, 2, 1]}),
        (hollow_cube(), [-1, 0, 0.99, 1], {"top": [0, 1, 1, 1], "vertex": [0, 1, 1, 1]}),
        (np.array([[3, 5]], np.uint16), [2, 3, 4, 5], {"top": [0, 1, 1, 1], "vertex": [0, 1, 1, 1]}),
    ],
    ids=["diagonal", "inverted-hollow-cube", "hollow-cube", "two-values"],
)
@pytest.mark.parametrize("construction", CONSTRUCTIONS)
def test_image_ecc_known_curves(image, lin, expected, construction):
    got = image_ecc(image[None], np.array(lin, F32), construction=construction)
    assert got.dtype == np.int32
    assert got.tolist() == [expected[construction]]


def unit_cube_corners():
    """The corners of [-1/2, 1/2]^3; corner i has coordinate k = bit (2 - k) of i."""
    return np.array(list(itertools.product((-0.5, 0.5), repeat=3)), F32)


def five_tetrahedra():
    """The corner 000 and the three corners two steps from it, each cut off with its neighbours,
    and the regular tetrahedron left in the middle."""
    return [(0, 1, 2, 4), (3, 1, 2, 7), (5, 1, 4, 7), (6, 2, 4, 7), (1, 2, 4, 7)]


def six_tetrahedra():
    """One tetrahedron per order of the axes, each a monotone path from corner 000 to 111."""
    out = []
    for order in itertools.permutations((4, 2, 1)):
        path = np.cumsum((0,) + order)
        out.append(tuple(int(c) for c in path))
    return out


def faces_of(cells, size):
    """Every face of `size` corners of the given cells, each once, as a (size, K) array."""
    faces = sorted({tuple(sorted(f)) for cell in cells for f in itertools.combinations(cell, size)})
    return np.array(faces, np.int64).T


@pytest.mark.parametrize("tetrahedra", [five_tetrahedra(), six_tetrahedra()], ids=["five", "six"])
def test_a_triangulated_cube_is_contractible_below_any_threshold(tetrahedra):
    cells = {1: faces_of(tetrahedra, 2), 2: faces_of(tetrahedra, 3), 3: np.array(tetrahedra, np.int64).T}
    v = kelvano.generate_uniform_directions(16, 3, 4)
    nh = kelvano.compute_node_heights(unit_cube_corners(), v)
    lin = np.concatenate([np.linspace(-1, 1, 21, dtype=F32), np.unique(nh)])
    lin.sort()
    got = complex_ect(nh, lin, cells)
    # Each sublevel set of a linear function on the cube is convex: a point or more, or nothing.
    expected = (nh.min(axis=0)[None] <= lin[:, None]).astype(np.int32)
    assert got.dtype == np.int32
    np.testing.assert_array_equal(got[0], expected)
    # Weights per dimension, the missing one weighing 1.
    weighted = complex_ect(nh, ABOVE_ALL * 2, cells, weights={0: np.full(8, 0.5), 2: np.full(cells[2].shape[1], 2.0)})
    assert weighted.dtype == np.float64
    np.testing.assert_array_equal(weighted, 4 - cells[1].shape[1] + 2 * cells[2].shape[1] - len(tetrahedra))


@pytest.mark.parametrize("seed", range(6))
def test_complex_ect_counts_edges_and_triangles_as_exact_ect_does(seed):
    rng = np.random.default_rng(seed)
    vertices, directions, objects = rng.integers(1, 12), rng.integers(1, 5), rng.integers(1, 4)
    # Heights drawn from a few values, some NaN, so that thresholds fall on heights and ties matter.
    nh = rng.choice(np.array([-0.5, 0.0, 0.25, 0.5, np.nan], F32), size=(vertices, directions), p=[0.3, 0.2, 0.2, 0.2, 0.1])
    edges = rng.integers(0, vertices, (2, rng.integers(0, 20)))
    faces = rng.integers(0, vertices, (3, rng.integers(0, 12)))
    batch = rng.integers(0, objects, vertices)
    lin = np.array([-1, -0.5, 0, 0.25, 0.3, 0.5, 2], F32)
    expected = ks.exact_ect(nh, lin, batch=batch, edge_index=edges, face=faces, dim_size=objects + 1)
    got = complex_ect(nh, lin, {1: edges, 2: faces}, batch=batch, dim_size=objects + 1)
    assert got.dtype == np.int32
    np.testing.assert_array_equal(got, expected)


# ---- the smoothed transforms ----

# A step so steep that a cell GAP from a threshold gives exactly 1, or at most exp(-50), in float64.
SHARP = 1e7
GAP = 1e-5


def thresholds_off_and_on(heights):
    """float32 thresholds around the distinct heights: `off`, midway in every gap of at least
    2 * GAP, below the lowest and above the highest; `on`, the heights at least GAP from every other,
    and `below`, each just under its height, between it and the next lower one."""
    h = np.unique(heights[~np.isnan(heights)].astype(np.float64))
    gaps = np.diff(h)
    off = np.concatenate([[h[0] - 1], ((h[:-1] + h[1:]) / 2)[gaps >= 2 * GAP], [h[-1] + 1]])
    alone = np.concatenate([[True], gaps >= GAP]) & np.concatenate([gaps >= GAP, [True]])
    return off.astype(F32), h[alone].astype(F32), (h[alone] - GAP / 2).astype(F32)


def assert_sharp_step_is_exact(smooth, exact, heights):
    """smooth(lin) at scale SHARP is exact(lin) between the heights, and on a height the cells there
    count 1/2: halfway between exact at it and just below it."""
    off, on, below = thresholds_off_and_on(heights)
    assert len(off) > 5 and len(on) > 5
    np.testing.assert_allclose(smooth(off), exact(off), rtol=0, atol=1e-12)
    np.testing.assert_allclose(smooth(on), (exact(on) + exact(below)) / 2, rtol=0, atol=1e-12)


@pytest.mark.parametrize("weighted", [False, True], ids=["counts", "weighted"])
@pytest.mark.parametrize("construction", CONSTRUCTIONS)
@pytest.mark.parametrize("shape", [(3, 5, 6), (2, 3, 4, 3)], ids=["images", "volumes"])
def test_a_sharp_smooth_image_transform_is_the_exact_one(shape, construction, weighted):
    rng = np.random.default_rng(11)
    images = rng.random(shape) * (rng.random(shape) < 0.7)
    v = kelvano.generate_uniform_directions(5, len(shape) - 1, 3)
    heights = kelvano.compute_node_heights(cubical_coordinates(shape[1:], construction), v)
    assert_sharp_step_is_exact(
        lambda lin: smooth_cubical_ect(images, v, lin, scale=SHARP, construction=construction, weighted=weighted),
        lambda lin: cubical_ect(images, v, lin, construction=construction, weighted=weighted),
        heights,
    )


def random_complex(rng, vertices, objects):
    """Edges, triangles and tetrahedra on random vertices (repeats allowed), and a sorted batch."""
    cells = {1: rng.integers(0, vertices, (2, 15)), 2: rng.integers(0, vertices, (3, 10)), 3: rng.integers(0, vertices, (4, 5))}
    return cells, np.sort(rng.integers(0, objects, vertices))


@pytest.mark.parametrize("weighted", [False, True], ids=["counts", "weighted"])
@pytest.mark.parametrize("seed", range(3))
def test_a_sharp_smooth_complex_transform_is_the_exact_one(seed, weighted):
    rng = np.random.default_rng(seed)
    cells, batch = random_complex(rng, 12, 3)
    # Half the heights from a few values, so that cells share them and a threshold on one meets many.
    nh = np.where(rng.random((12, 4)) < 0.5, rng.choice(np.array([-0.5, 0.0, 0.25], F32), (12, 4)), rng.normal(size=(12, 4)))
    nh = nh.astype(F32)
    weights = {0: rng.normal(size=12), 1: rng.normal(size=15), 3: rng.normal(size=5)} if weighted else None
    assert_sharp_step_is_exact(
        lambda lin: smooth_complex_ect(nh, lin, cells, weights=weights, scale=SHARP, batch=batch, dim_size=4),
        lambda lin: complex_ect(nh, lin, cells, weights=weights, batch=batch, dim_size=4),
        nh,
    )


def central_differences(loss, x, eps, where=None):
    """d loss / d x[i] at every i (where `where` holds; 0 elsewhere) by central differences. The
    divisor is the step actually taken once x[i] +- eps is rounded to x's dtype (float32 inputs)."""
    grad = np.zeros(x.shape)
    for i in np.ndindex(x.shape):
        if where is None or where[i]:
            up, down = x.copy(), x.copy()
            up[i] += eps
            down[i] -= eps
            grad[i] = (loss(up) - loss(down)) / (np.float64(up[i]) - np.float64(down[i]))
    return grad


def tie_free_directions(rng, ndim, count):
    """Directions whose components are all at least 0.3 away from 0, of either sign: no two
    corners of a cell at one height, whatever step the differences take."""
    return (rng.choice([-1, 1], (ndim, count)) * rng.uniform(0.3, 1, (ndim, count))).astype(F32)


@pytest.mark.parametrize("weighted", [True, False], ids=["weighted", "counts"])
@pytest.mark.parametrize("construction", CONSTRUCTIONS)
@pytest.mark.parametrize("shape", [(2, 4, 5), (1, 3, 3, 4)], ids=["images", "volumes"])
def test_image_gradients_are_the_differences_of_the_transform(shape, construction, weighted):
    rng = np.random.default_rng(21)
    # Distinct pixel values at least 1 / size apart, 30% of them zero (not part of the shape).
    size = int(np.prod(shape))
    images = (rng.permutation(size).reshape(shape) + 1) / size * (rng.random(shape) < 0.7)
    v = tie_free_directions(rng, len(shape) - 1, 3)
    lin = np.linspace(-0.6, 0.6, 7, dtype=F32)
    grad_output = rng.normal(size=(shape[0], 7, 3))

    def loss(images, v):
        return (smooth_cubical_ect(images, v, lin, construction=construction, weighted=weighted) * grad_output).sum()

    grad_images, grad_v = smooth_cubical_ect_backward(images, v, lin, grad_output, construction=construction, weighted=weighted)
    assert grad_images.shape == images.shape and grad_v.shape == v.shape
    # Linear in each weight between ties: the differences are exact up to rounding. With "top" a
    # zero pixel that rises or falls a little adds cells of that weight, so its differences are
    # its gradient too; with "vertex" cells appear at once, at the weight of their largest corner.
    where = None if construction == "top" else images != 0
    expected_images = central_differences(lambda x: loss(x, v), images, 1e-4, where=where)
    np.testing.assert_allclose(grad_images, expected_images, rtol=0, atol=1e-9 * np.abs(expected_images).max(initial=1))
    assert weighted == bool(grad_images.any())
    # Through float32 heights: rounding and curvature leave about 1e-4 of the largest entry.
    expected_v = central_differences(lambda x: loss(images, x), v, 1e-3)
    np.testing.assert_allclose(grad_v, expected_v, rtol=0, atol=1e-3 * np.abs(expected_v).max())


def test_complex_gradients_are_the_differences_of_the_transform():
    rng = np.random.default_rng(22)
    cells, batch = random_complex(rng, 10, 2)
    # Distinct heights 0.03 apart: no two corners of a cell within a step of each other.
    nh = ((rng.permutation(30).reshape(10, 3) - 15) * 0.03).astype(F32)
    weights = {0: rng.normal(size=10), 1: rng.normal(size=15), 3: rng.normal(size=5)}
    lin = np.linspace(-0.6, 0.6, 7, dtype=F32)
    grad_output = rng.normal(size=(2, 7, 3))

    def loss(nh, weights):
        return (smooth_complex_ect(nh, lin, cells, weights=weights, batch=batch, dim_size=2) * grad_output).sum()

    grad_nh, grad_weights = smooth_complex_ect_backward(nh, lin, cells, grad_output, weights=weights, batch=batch)
    expected_nh = central_differences(lambda x: loss(x, weights), nh, 1e-4)
    np.testing.assert_allclose(grad_nh, expected_nh, rtol=0, atol=1e-5 * np.abs(expected_nh).max())
    assert sorted(grad_weights) == [0, 1, 2, 3]
    for dim in grad_weights:
        # Dimension 2 weighs 1, the weight a missing family takes.
        given = weights[dim] if dim in weights else np.ones(cells[dim].shape[1])
        expected = central_differences(lambda w: loss(nh, {**weights, dim: w}), given, 1e-3)
        np.testing.assert_allclose(grad_weights[dim], expected, rtol=0, atol=1e-9 * np.abs(expected).max())


def test_gradients_at_ties_go_to_the_lowest_index():
    # Object 1: vertices 1 and 2 at one height, the edge (2, 1) between them and the edge (2, 0)
    # to vertex 0 (object 0), which is NaN. At t = h every step is 1/2 and its slope -scale / 4.
    nh = np.array([[np.nan], [0.0], [0.0]], F32)
    cells = {1: np.array([[2, 2], [1, 0]])}
    lin, grad_output, batch = np.zeros(1, F32), np.array([[[0.0]], [[1.0]]]), np.array([0, 1, 1])
    out = smooth_complex_ect(nh, lin, cells, scale=2.0, batch=batch)
    assert np.isnan(out[0, 0, 0]) and out[1].tolist() == [[0.0]]  # the NaN corner loses
    grad_nh, grad_weights = smooth_complex_ect_backward(nh, lin, cells, grad_output, scale=2.0, batch=batch)
    # Each vertex -1/2 of its own; +1/2 from each edge: (2, 1) to vertex 1, (2, 0) to vertex 2.
    assert np.isnan(grad_nh[0, 0]) and grad_nh[1:].tolist() == [[0.0], [0.0]]
    assert grad_weights[1].tolist() == [-0.5, -0.5]

    # Two pixels of one value and a direction across the rows: both at height 0, coordinates
    # (0, -1/4) and (0, 1/4). Weight gradients: +1/2 for each vertex, -1/2 for the edge, to pixel 0.
    # Height gradients: -1/4 for each vertex, +1/4 for the edge, at its lower corner (0, -1/4).
    image, v = np.array([[[0.5, 0.5]]]), np.array([[1], [0]], F32)
    grad_image, grad_v = smooth_cubical_ect_backward(image, v, lin, np.ones((1, 1, 1)), scale=2.0, construction="vertex", weighted=True)
    assert grad_image.tolist() == [[[0.0, 0.5]]]
    assert grad_v.tolist() == [[0.0], [-1 / 4 * -1 / 4 - 1 / 4 * 1 / 4 + 1 / 4 * -1 / 4]]
