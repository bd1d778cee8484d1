"""The NumPy reference of the image, volume and complex transforms against answers known by hand:
these pin the conventions (coordinates, constructions, weights, threshold ties) that the native
kernels are checked against."""
import itertools

import numpy as np
import pytest

import kelvano
import kelvano_shapes as ks
from cubical_reference import CONSTRUCTIONS, complex_ect, cubical_coordinates, cubical_ect, image_ecc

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
