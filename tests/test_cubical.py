"""kelvano_shapes' transforms of images, volumes and complexes given by their cells, against the
reference that lists every cell (tests/cubical_reference.py): constructions, weights, ties between
heights and thresholds, uneven grids, the conventions known by hand, errors, sizes, and the same
bits on the pool, on every target and in any batch."""
import itertools

import numpy as np
import pytest
from hypothesis import given, settings
from hypothesis import strategies as st
from hypothesis.extra import numpy as hnp

import kelvano
import kelvano_shapes as ks
from conftest import run_python
from cubical_reference import CONSTRUCTIONS, complex_ect, cubical_coordinates, cubical_ect, image_ecc
from test_vecmath import cpu_targets

F32 = np.float32
CUBICAL = [ks.cubical_ect, ks.cubical_ect_parallel]
ECC = [ks.image_ecc, ks.image_ecc_parallel]
COMPLEX = [ks.complex_ect, ks.complex_ect_parallel]
ABOVE_ALL = np.array([1.0], F32)


def grey(rng, shape, dtype, background=0.3):
    """Images of small whole values (exact sums) or of any float, zero with probability `background`."""
    if np.issubdtype(dtype, np.floating):
        values = rng.normal(size=shape)
    else:
        values = rng.integers(1, 5 if dtype == bool else 200, size=shape)
    return (values * (rng.random(shape) >= background)).astype(dtype)


def check_cubical(images, v, lin, construction, weighted):
    expected = cubical_ect(images, v, lin, construction=construction, weighted=weighted)
    for function in CUBICAL:
        got = function(images, v, lin, construction=construction, weighted=weighted)
        assert got.dtype == expected.dtype and got.shape == expected.shape, function.__name__
        # Whole pixel values sum exactly; others within rounding of the reference's other order.
        if weighted and images.dtype.kind == "f":
            np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-12, err_msg=function.__name__)
        else:
            np.testing.assert_array_equal(got, expected, err_msg=function.__name__)


SHAPES = [(1, 1), (1, 5), (4, 1), (3, 4), (5, 5), (2, 7), (1, 1, 1), (1, 3, 1), (2, 3, 4), (3, 3, 3), (4, 1, 5)]


@pytest.mark.parametrize("construction", CONSTRUCTIONS)
@pytest.mark.parametrize("dtype", [bool, np.uint8, np.uint16, np.float32, np.float64])
@pytest.mark.parametrize("shape", SHAPES, ids=str)
def test_random_images_match_the_reference(shape, dtype, construction):
    rng = np.random.default_rng(abs(hash((shape, np.dtype(dtype).name, construction))) % 2**32)
    images = grey(rng, (3, *shape), dtype)
    v = kelvano.generate_uniform_directions(11, len(shape), 5)
    lin = np.linspace(-0.8, 0.8, 9, dtype=F32)
    for weighted in (False, True):
        check_cubical(images, v, lin, construction, weighted)


def lattice_thresholds(shape):
    """Thresholds on the lattice of the coordinates and of their diagonal sums, where heights tie."""
    step = 1 / (2 * max(shape))
    return (np.arange(-2 * max(shape), 2 * max(shape) + 1) * step).astype(F32)


@pytest.mark.parametrize("construction", CONSTRUCTIONS)
@pytest.mark.parametrize("shape", [(4, 5), (3, 3, 4)], ids=str)
def test_heights_tied_with_thresholds_and_with_each_other(shape, construction):
    """Axis directions and diagonals give vertices of equal height, and the lattice thresholds
    equal them; a zero component ties the corners of every cell along its axis."""
    ndim = len(shape)
    axes = np.eye(ndim, dtype=F32)
    diagonals = np.array([d for d in itertools.product((-1, 1), repeat=ndim)], F32).T / F32(np.sqrt(ndim))
    v = np.concatenate([axes, -axes, diagonals, np.zeros((ndim, 1), F32)], axis=1)
    images = grey(np.random.default_rng(7), (2, *shape), np.uint8)
    for weighted in (False, True):
        check_cubical(images, v, lattice_thresholds(shape), construction, weighted)


UNEVEN = {
    "log": np.concatenate([-np.geomspace(1, 1e-3, 6), np.geomspace(1e-3, 1, 6)]).astype(F32),
    "repeated": np.array([-0.5, -0.2, -0.2, -0.2, 0.0, 0.3, 0.3], F32),
    "one": np.array([0.1], F32),
    "infinite": np.array([-np.inf, -0.25, 0.0, np.inf], F32),
    "constant": np.zeros(5, F32),
    "none": np.zeros(0, F32),
}


@pytest.mark.parametrize("lin", UNEVEN.values(), ids=UNEVEN.keys())
@pytest.mark.parametrize("construction", CONSTRUCTIONS)
def test_any_non_decreasing_grid_is_exact(lin, construction):
    rng = np.random.default_rng(3)
    for shape in [(5, 4), (3, 2, 4)]:
        images = grey(rng, (2, *shape), np.uint16)
        v = kelvano.generate_uniform_directions(7, len(shape), 1)
        check_cubical(images, v, lin, construction, weighted=False)
        np.testing.assert_array_equal(ks.image_ecc(images, lin, construction=construction),
                                      image_ecc(images, lin, construction=construction))


def ring():
    image = np.ones((3, 3), np.uint8)
    image[1, 1] = 0
    return image


def hollow_cube():
    volume = np.ones((3, 3, 3), np.uint8)
    volume[1, 1, 1] = 0
    return volume


def diagonal(ndim):
    image = np.zeros((2,) * ndim, bool)
    image[(0,) * ndim] = image[(1,) * ndim] = True
    return image


@pytest.mark.parametrize(
    "image, chi",
    [
        (ring(), {"top": 0, "vertex": 0}),
        (diagonal(2), {"top": 1, "vertex": 2}),
        (diagonal(3), {"top": 1, "vertex": 2}),
        (hollow_cube(), {"top": 2, "vertex": 2}),
        (np.ones((2, 3, 2), np.uint16), {"top": 1, "vertex": 1}),
    ],
    ids=["ring", "corner-pixels", "corner-voxels", "hollow-cube", "block"],
)
@pytest.mark.parametrize("construction", CONSTRUCTIONS)
@pytest.mark.parametrize("function", CUBICAL, ids=lambda f: f.__name__)
def test_euler_characteristic_of_the_whole_shape(function, image, chi, construction):
    v = kelvano.generate_uniform_directions(7, image.ndim, 3)
    got = function(image[None], v, ABOVE_ALL, construction=construction)
    assert got.tolist() == [[[chi[construction]] * 7]]


@pytest.mark.parametrize("function", COMPLEX, ids=lambda f: f.__name__)
def test_a_triangulated_cube_with_its_tetrahedra_is_one_piece(function):
    corners = np.array(list(itertools.product((-0.5, 0.5), repeat=3)), F32)
    tetrahedra = [(0, 1, 2, 4), (3, 1, 2, 7), (5, 1, 4, 7), (6, 2, 4, 7), (1, 2, 4, 7)]

    def faces(size):
        return np.array(sorted({f for t in tetrahedra for f in itertools.combinations(sorted(t), size)}), np.int64).T

    cells = {1: faces(2), 2: faces(3), 3: np.array(tetrahedra, np.int64).T}
    nh = kelvano.compute_node_heights(corners, kelvano.generate_uniform_directions(16, 3, 4))
    got = function(nh, np.sort(np.concatenate([np.linspace(-1, 1, 21, dtype=F32), nh.ravel()])), cells)
    assert set(np.unique(got)) == {0, 1}
    assert (got[0, -1] == 1).all()


@pytest.mark.parametrize("shape", [(0, 3, 4), (2, 3, 4), (1, 2, 3, 2)], ids=["no-images", "images", "volumes"])
@pytest.mark.parametrize("construction", CONSTRUCTIONS)
def test_empty_images_have_no_cells(shape, construction):
    images = np.zeros(shape, F32)
    v = kelvano.generate_uniform_directions(5, len(shape) - 1, 1)
    lin = np.linspace(-1, 1, 4, dtype=F32)
    for function in CUBICAL:
        counts = function(images, v, lin, construction=construction)
        sums = function(images, v, lin, construction=construction, weighted=True)
        assert counts.dtype == np.int32 and sums.dtype == np.float64
        assert counts.shape == sums.shape == (shape[0], 4, 5)
        assert not counts.any() and not sums.any()
    # The intensity filtration covers the whole grid, which enters at 0.
    for function in ECC:
        np.testing.assert_array_equal(function(images, lin, construction=construction),
                                      np.tile([0, 0, 1, 1], (shape[0], 1)))


@pytest.mark.parametrize("construction", CONSTRUCTIONS)
@pytest.mark.parametrize("dtype", [bool, np.uint8, np.uint16, np.float32, np.float64])
@pytest.mark.parametrize("shape", [(1, 1), (3, 5), (4, 4), (1, 1, 1), (2, 3, 4), (3, 3, 3)], ids=str)
def test_image_ecc_matches_the_reference(shape, dtype, construction):
    rng = np.random.default_rng(len(shape) * 100 + shape[0])
    images = grey(rng, (2, *shape), dtype, background=0.2)
    lin = np.linspace(-1, 3 if dtype in (np.uint8, np.uint16) else 1, 13, dtype=F32)
    if dtype == np.uint8:
        lin = np.linspace(0, 200, 13, dtype=F32)
    expected = image_ecc(images, lin, construction=construction)
    for function in ECC:
        np.testing.assert_array_equal(function(images, lin, construction=construction), expected)


def test_image_ecc_compares_float64_intensities_in_double():
    """Values that no float32 holds, just above, below and between float32 thresholds, and beyond
    float32's range."""
    tenth = F32(0.1)
    lin = np.array([-np.inf, -3e38, tenth, np.nextafter(tenth, F32(1)), 3e38, np.inf], F32)
    values = np.array([float(tenth), float(tenth) + 1e-12, float(tenth) - 1e-12, float(lin[3]) - 1e-13, -1e300, 1e300,
                       np.inf, -np.inf])
    images = np.random.default_rng(1).choice(values, size=(3, 4, 5))
    for construction in CONSTRUCTIONS:
        expected = image_ecc(images, lin, construction=construction)
        for function in ECC:
            np.testing.assert_array_equal(function(images, lin, construction=construction), expected)


@pytest.mark.parametrize("seed", range(8))
def test_complex_ect_counts_edges_and_triangles_as_exact_ect_does(seed):
    rng = np.random.default_rng(seed)
    vertices, directions, objects = rng.integers(1, 12), rng.integers(1, 5), rng.integers(1, 4)
    nh = rng.choice(np.array([-0.5, 0.0, 0.25, 0.5, np.nan], F32), size=(vertices, directions), p=[0.3, 0.2, 0.2, 0.2, 0.1])
    edges = rng.integers(0, vertices, (2, rng.integers(0, 20)))
    faces = rng.integers(0, vertices, (3, rng.integers(0, 12)))
    batch = rng.integers(0, objects, vertices)
    lin = np.array([-1, -0.5, 0, 0.25, 0.3, 0.5, 2], F32)
    expected = ks.exact_ect(nh, lin, batch=batch, edge_index=edges, face=faces, dim_size=objects + 1)
    for function in COMPLEX:
        got = function(nh, lin, {1: edges, 2: faces}, batch=batch, dim_size=objects + 1)
        assert got.dtype == np.int32
        np.testing.assert_array_equal(got, expected)


@pytest.mark.parametrize("seed", range(4))
@pytest.mark.parametrize("rows", [(3, 4), (4, 8)], ids=["triangles-tetrahedra", "squares-cubes"])
def test_weighted_complexes_match_the_reference(seed, rows):
    rng = np.random.default_rng(seed)
    vertices, directions = 9, 3
    nh = rng.uniform(-1, 1, (vertices, directions)).astype(F32)
    cells = {1: rng.integers(0, vertices, (2, 14)), 2: rng.integers(0, vertices, (rows[0], 8)),
             3: rng.integers(0, vertices, (rows[1], 4))}
    weights = {0: rng.normal(size=vertices), 2: rng.normal(size=8), 3: rng.normal(size=4)}
    batch = rng.integers(0, 2, vertices)
    lin = np.linspace(-1, 1, 7, dtype=F32)
    expected = complex_ect(nh, lin, cells, weights=weights, batch=batch)
    for function in COMPLEX:
        got = function(nh, lin, cells, weights=weights, batch=batch)
        assert got.dtype == np.float64
        np.testing.assert_allclose(got, expected, rtol=1e-12, atol=1e-12)
        np.testing.assert_array_equal(function(nh, lin, cells, weights={}, batch=batch),
                                      function(nh, lin, cells, batch=batch))


@pytest.mark.parametrize("construction", CONSTRUCTIONS)
def test_memory_layouts_and_the_batch_do_not_change_the_bits(construction):
    """Fortran-ordered and strided images give the bits of contiguous ones, and an image alone the
    bits it has in a batch (where the offsets of the whole grid are found once)."""
    rng = np.random.default_rng(11)
    for shape in [(6, 7), (4, 5, 3)]:
        images = grey(rng, (4, *shape), np.float64)
        v = kelvano.generate_uniform_directions(9, len(shape), 2)
        lin = np.linspace(-0.7, 0.7, 6, dtype=F32)
        expected = ks.cubical_ect(images, v, lin, construction=construction, weighted=True)
        for variant in (np.asfortranarray(images), np.repeat(images, 2, axis=-1)[..., ::2]):
            assert ks.cubical_ect(variant, v, lin, construction=construction, weighted=True).tobytes() == expected.tobytes()
        alone = [ks.cubical_ect(images[i:i + 1], v, lin, construction=construction, weighted=True) for i in range(4)]
        assert np.concatenate(alone).tobytes() == expected.tobytes()


def test_coordinates_are_the_references():
    for shape, construction in itertools.product([(1, 1), (2, 3), (5, 2), (2, 1, 1), (3, 4, 2)], CONSTRUCTIONS):
        got = ks.cubical_coordinates(shape, construction)
        assert got.dtype == F32
        assert got.tobytes() == cubical_coordinates(shape, construction).tobytes()


@settings(max_examples=40, deadline=None)
@given(
    images=hnp.arrays(np.uint8, hnp.array_shapes(min_dims=3, max_dims=4, min_side=1, max_side=4), elements=st.sampled_from([0, 0, 1, 2, 7])),
    construction=st.sampled_from(CONSTRUCTIONS),
    weighted=st.booleans(),
    seed=st.integers(0, 2**16),
)
def test_property_any_small_image(images, construction, weighted, seed):
    v = kelvano.generate_uniform_directions(5, images.ndim - 1, seed)
    check_cubical(images, v, np.linspace(-0.6, 0.6, 5, dtype=F32), construction, weighted)


# ---- errors, before any work ----

IMAGES = np.ones((2, 3, 4), np.uint8)
V2 = np.eye(2, dtype=F32)
LIN = np.linspace(-1, 1, 4, dtype=F32)

CUBICAL_ERRORS = [
    (dict(images=np.ones((3, 4), np.uint8)), TypeError,
     "argument 'images' must be a 3-d or 4-d numpy.ndarray of bool, uint8, uint16, float32 or float64, not a 2-d "
     "numpy.ndarray of uint8"),
    (dict(images=np.ones((2, 3, 4), np.int64)), TypeError,
     "argument 'images' must be a 3-d or 4-d numpy.ndarray of bool, uint8, uint16, float32 or float64, not a 3-d "
     "numpy.ndarray of int64"),
    (dict(images=[[[1]]]), TypeError,
     "argument 'images' must be a 3-d or 4-d numpy.ndarray of bool, uint8, uint16, float32 or float64, not list"),
    (dict(images=np.ones((2, 0, 4), np.uint8)), ValueError,
     "images must have at least one pixel along each axis, not shape (2, 0, 4)"),
    (dict(v=np.eye(3, dtype=F32)), ValueError, "v must have one row per axis of the images (2), not 3"),
    (dict(v=np.array([[1.0, np.inf], [0.0, 1.0]], F32)), ValueError, "v must be finite, but v[0, 1]=inf"),
    (dict(v=np.eye(2)), TypeError, "argument 'v' must be a 2-d numpy.ndarray of float32, not a 2-d numpy.ndarray of float64"),
    (dict(lin=np.array([0.0, -1.0], F32)), ValueError, "lin must be non-decreasing, but lin[1]=-1 is below lin[0]=0"),
    (dict(lin=np.array([np.nan], F32)), ValueError, "lin must not hold NaN, but lin[0]=nan"),
    (dict(construction="corners"), ValueError, "construction must be 'top' or 'vertex', not 'corners'"),
    (dict(weighted=1), TypeError, "weighted must be a bool, not int"),
    (dict(images=np.array([[[1.0, np.inf]]]), weighted=True), ValueError,
     "images must be finite when weighted, but images[0, 0, 1]=inf"),
    # Zero-stride views: no memory behind them, and refused before any is needed.
    (dict(images=np.broadcast_to(np.ones(1, bool), (1, 46341, 46341))), ValueError,
     "images of 46341 x 46341 pixels span a grid of 8590138489 cells, more than int32 counts can hold (2147483647)"),
    (dict(images=np.broadcast_to(np.ones(1, bool), (2**61, 1, 1))), ValueError,
     "the result of 2305843009213693952 x 4 x 2 elements is too large: its non-zero extents span more bytes than an "
     "array can address, as NumPy counts them"),
]


@pytest.mark.parametrize("function", CUBICAL, ids=lambda f: f.__name__)
@pytest.mark.parametrize("overrides,error,message", CUBICAL_ERRORS, ids=[m[:60] for _, _, m in CUBICAL_ERRORS])
def test_cubical_errors(function, overrides, error, message):
    kwargs = {"images": IMAGES, "v": V2, "lin": LIN, **overrides}
    with pytest.raises(error) as raised:
        function(**kwargs)
    assert str(raised.value) == message


ECC_ERRORS = [
    (dict(images=np.array([[[0.5, np.nan]]])), ValueError, "images must not hold NaN, but images[0, 0, 1]=nan"),
    (dict(construction=None), ValueError, "construction must be 'top' or 'vertex', not None"),
    (dict(images=np.ones((1, 2, 2, 2, 2), bool)), TypeError,
     "argument 'images' must be a 3-d or 4-d numpy.ndarray of bool, uint8, uint16, float32 or float64, not a 5-d "
     "numpy.ndarray of bool"),
    (dict(images=np.broadcast_to(np.zeros(1, np.uint8), (1, 1300, 1300, 1300))), ValueError,
     "images of 1300 x 1300 x 1300 pixels span a grid of 17596287801 cells, more than int32 counts can hold "
     "(2147483647)"),
]


@pytest.mark.parametrize("function", ECC, ids=lambda f: f.__name__)
@pytest.mark.parametrize("overrides,error,message", ECC_ERRORS, ids=[m[:60] for _, _, m in ECC_ERRORS])
def test_image_ecc_errors(function, overrides, error, message):
    with pytest.raises(error) as raised:
        function(**{"images": IMAGES, "lin": LIN, **overrides})
    assert str(raised.value) == message


NH = np.array([[0.0, 1.0], [0.5, -0.5], [1.0, 0.25]], F32)
EDGES = np.array([[0, 1], [1, 2]], np.int64)
COMPLEX_ERRORS = [
    (dict(cells=[EDGES]), TypeError, "cells must be a dict from dimension to numpy.ndarray, not list"),
    (dict(cells={0: EDGES}), ValueError, "cells has the key 0; its keys are the dimensions 1, 2, 3"),
    (dict(cells={1: EDGES.astype(np.int32)}), TypeError,
     "argument 'cells[1]' must be a 2-d numpy.ndarray of int64, not a 2-d numpy.ndarray of int32"),
    (dict(cells={2: EDGES}), ValueError, "cells[2] must have 3 or 4 rows (one per vertex), not 2"),
    (dict(cells={3: np.zeros((5, 1), np.int64)}), ValueError, "cells[3] must have 4 or 8 rows (one per vertex), not 5"),
    (dict(cells={1: np.array([[0], [3]])}), ValueError, "cells[1][1, 0]=3 is out of range [0, 3): nh has 3 rows"),
    (dict(weights={4: np.ones(1)}), ValueError, "weights has the key 4; its keys are the dimensions 0, 1, 2, 3"),
    (dict(weights={0: np.ones(3, F32)}), TypeError,
     "argument 'weights[0]' must be a 1-d numpy.ndarray of float64, not a 1-d numpy.ndarray of float32"),
    (dict(weights={0: np.ones(2)}), ValueError, "weights[0] must have one entry per row of nh (3), not 2"),
    (dict(weights={1: np.ones(3)}), ValueError, "weights[1] must have one entry per cell of cells[1] (2), not 3"),
    (dict(batch=np.zeros(2, np.int64)), ValueError, "batch must have one entry per row of nh (3), not 2"),
    (dict(dim_size=0), ValueError, "dim_size must be >= 1"),
    (dict(lin=np.array([1.0, 0.0], F32)), ValueError, "lin must be non-decreasing, but lin[1]=0 is below lin[0]=1"),
]


@pytest.mark.parametrize("function", COMPLEX, ids=lambda f: f.__name__)
@pytest.mark.parametrize("overrides,error,message", COMPLEX_ERRORS, ids=[m[:60] for _, _, m in COMPLEX_ERRORS])
def test_complex_errors(function, overrides, error, message):
    kwargs = {"nh": NH, "lin": LIN, "cells": {1: EDGES}, **overrides}
    with pytest.raises(error) as raised:
        function(**kwargs)
    assert str(raised.value) == message


def test_cubical_coordinates_errors():
    with pytest.raises(ValueError, match=r"^shape must have 2 or 3 extents of at least 1, not \(2, 0\)$"):
        ks.cubical_coordinates((2, 0))
    with pytest.raises(ValueError, match=r"^construction must be 'top' or 'vertex', not 'Top'$"):
        ks.cubical_coordinates((2, 2), "Top")


# ---- the same bits on the pool, on every target, and Ctrl-C ----

SAME_BITS = """
    import hashlib
    import numpy as np
    import kelvano, kelvano_shapes as ks

    rng = np.random.default_rng(9)
    digest = hashlib.sha256()
    for shape, n, d in [((28, 28), 40, 64), ((23, 17), 1, 37), ((48, 50, 61), 1, 33), ((9, 7, 5), 6, 12)]:
        images = ((rng.random((n, *shape)) < 0.7) * rng.normal(size=(n, *shape))).astype(np.float32)
        v = kelvano.generate_uniform_directions(d, len(shape), 3)
        lin = np.linspace(-0.8, 0.8, 29, dtype=np.float32)
        for construction in ("top", "vertex"):
            for weighted in (False, True):
                ours = ks.cubical_ect_parallel(images, v, lin, construction=construction, weighted=weighted)
                assert ours.tobytes() == ks.cubical_ect(images, v, lin, construction=construction, weighted=weighted).tobytes()
                digest.update(ours.tobytes())
            ecc = ks.image_ecc_parallel(images, lin, construction=construction)
            assert ecc.tobytes() == ks.image_ecc(images, lin, construction=construction).tobytes()
            digest.update(ecc.tobytes())
    nh = rng.uniform(-1, 1, (500, 70)).astype(np.float32)
    cells = {1: rng.integers(0, 500, (2, 1500)), 2: rng.integers(0, 500, (3, 900)), 3: rng.integers(0, 500, (4, 300))}
    weights = {0: rng.normal(size=500), 3: rng.normal(size=300)}
    ours = ks.complex_ect_parallel(nh, lin, cells, weights=weights)
    assert ours.tobytes() == ks.complex_ect(nh, lin, cells, weights=weights).tobytes()
    digest.update(ours.tobytes())
    print(digest.hexdigest())
"""


def digest_with(env):
    proc = run_python(SAME_BITS, env=env, timeout=600)
    assert proc.returncode == 0, proc.stderr
    return proc.stdout.strip()


def test_parallel_twins_and_targets_give_the_same_bits():
    """1, 2 and 8 workers, and every target this CPU runs (the chunks of the 48 x 50 x 61 volume,
    the batches whose grid offsets are found once, partial vectors and uneven sign patterns)."""
    digests = {f"{workers} workers": digest_with({"OMP_NUM_THREADS": str(workers)}) for workers in (1, 2, 8)}
    digests |= {target: digest_with({"KELVANO_SIMD": target, "OMP_NUM_THREADS": "2"}) for target in sorted(cpu_targets())}
    assert len(set(digests.values())) == 1, digests
