"""The smoothed transforms of images, volumes and complexes and their gradients against the float64
references that list every cell, their limit at a steep step (the exact transforms), the gradient
routing at ties, errors before any work, and the same bits on the pool and on every target."""
import numpy as np
import pytest

import kelvano
import kelvano_shapes as ks
from conftest import run_python
from cubical_reference import (
    CONSTRUCTIONS,
    smooth_complex_ect,
    smooth_complex_ect_backward,
    smooth_cubical_ect,
    smooth_cubical_ect_backward,
)
from test_cubical import grey

F32 = np.float32
FORWARD = [ks.cubical_ect_forward, ks.cubical_ect_forward_parallel]
BACKWARD = [ks.cubical_ect_backward, ks.cubical_ect_backward_parallel]
COMPLEX_FORWARD = [ks.complex_ect_forward, ks.complex_ect_forward_parallel]
COMPLEX_BACKWARD = [ks.complex_ect_backward, ks.complex_ect_backward_parallel]
names = pytest.mark.parametrize


def tolerance(expected):
    """float32 steps against float64 ones: about an ulp of float32 per term of the largest sum."""
    return dict(rtol=1e-5, atol=1e-6 * max(1.0, float(np.abs(expected).max())) * 50)


def directions(rng, ndim, count):
    """Unit directions whose components are all clear of zero (no ties between a cell's corners)."""
    v = rng.normal(size=(ndim, count))
    v += np.sign(v) * 0.3
    return (v / np.linalg.norm(v, axis=0)).astype(F32)


@pytest.mark.parametrize("construction", CONSTRUCTIONS)
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("dtype", [bool, np.uint8, np.float32, np.float64])
@pytest.mark.parametrize("shape", [(1, 1), (3, 4), (5, 6), (1, 1, 1), (2, 3, 4), (3, 3, 3)], ids=str)
def test_forward_matches_the_reference(shape, dtype, weighted, construction):
    rng = np.random.default_rng(len(shape) * 100 + shape[-1])
    images = grey(rng, (3, *shape), dtype)
    v = kelvano.generate_uniform_directions(9, len(shape), 2)
    lin = np.linspace(-0.8, 0.8, 13, dtype=F32)
    expected = smooth_cubical_ect(images, v, lin, scale=7.0, construction=construction, weighted=weighted)
    for function in FORWARD:
        got = function(images, v, lin, scale=7.0, construction=construction, weighted=weighted)
        assert got.dtype == F32 and got.shape == expected.shape
        np.testing.assert_allclose(got, expected, **tolerance(expected), err_msg=function.__name__)


@pytest.mark.parametrize("construction", CONSTRUCTIONS)
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("shape", [(4, 5), (6, 3), (2, 3, 4), (3, 2, 3)], ids=str)
def test_backward_matches_the_reference(shape, weighted, construction):
    rng = np.random.default_rng(sum(shape))
    # Distinct values, so that every cell's weight comes from one pixel.
    images = rng.permutation(np.arange(1, 2 * np.prod(shape) + 1))[: 2 * np.prod(shape)].reshape(2, *shape)
    images = (images * (rng.random(images.shape) > 0.25)).astype(np.float64) / images.size
    v = directions(rng, len(shape), 7)
    lin = np.linspace(-0.9, 0.9, 11, dtype=F32)
    grad_output = rng.normal(size=(2, 11, 7)).astype(F32)
    grad_images, grad_v = smooth_cubical_ect_backward(images, v, lin, grad_output, scale=5.0, construction=construction,
                                                      weighted=weighted)
    for function in BACKWARD:
        got_images, got_v = function(images, v, lin, grad_output, scale=5.0, construction=construction, weighted=weighted)
        assert got_images.dtype == got_v.dtype == F32
        assert got_images.shape == images.shape and got_v.shape == v.shape
        np.testing.assert_allclose(got_images, grad_images, **tolerance(grad_images), err_msg=function.__name__)
        np.testing.assert_allclose(got_v, grad_v, **tolerance(grad_v), err_msg=function.__name__)
        if not weighted:
            assert not got_images.any()
        # Without the images' gradient: the directions' own, bit for bit.
        no_images, v_only = function(images, v, lin, grad_output, scale=5.0, construction=construction,
                                     weighted=weighted, images_grad=False)
        assert no_images is None and v_only.tobytes() == got_v.tobytes()


@pytest.mark.parametrize("construction", CONSTRUCTIONS)
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("shape", [(7, 9), (4, 5, 6)], ids=str)
def test_a_steep_step_gives_the_exact_transform(shape, weighted, construction):
    """Away from ties the steps are exactly 0 or 1, and the double sums of whole weights are exact."""
    rng = np.random.default_rng(7)
    images = grey(rng, (4, *shape), np.uint8)
    v = directions(rng, len(shape), 10)
    heights = kelvano.compute_node_heights(ks.cubical_coordinates(shape, construction), v)
    # Thresholds halfway between distinct heights, well clear of every one of them.
    levels = np.unique(heights)
    gaps = np.flatnonzero(np.diff(levels) > 1e-3)
    lin = np.sort(((levels[gaps] + levels[gaps + 1]) / 2).astype(F32))[:: max(1, len(gaps) // 12)]
    exact = ks.cubical_ect(images, v, lin, construction=construction, weighted=weighted)
    for function in FORWARD:
        got = function(images, v, lin, scale=1e7, construction=construction, weighted=weighted)
        np.testing.assert_array_equal(got, exact.astype(F32), err_msg=function.__name__)


def test_ties_go_to_the_lower_corner_and_the_first_pixel():
    """A zero direction component leaves both corners of a cell at one height: the lower corner
    takes the height gradient; equal pixels leave the weight gradient with the first of them."""
    image = np.array([[[2.0, 2.0], [2.0, 0.0]]])
    v = np.array([[1.0, 0.0], [0.0, -1.0]], F32)
    lin = np.linspace(-1, 1, 5, dtype=F32)
    grad_output = np.random.default_rng(0).normal(size=(1, 5, 2)).astype(F32)
    for construction in CONSTRUCTIONS:
        expected = smooth_cubical_ect_backward(image, v, lin, grad_output, scale=3.0, construction=construction,
                                               weighted=True)
        got = ks.cubical_ect_backward(image, v, lin, grad_output, scale=3.0, construction=construction, weighted=True)
        for ours, theirs in zip(got, expected):
            np.testing.assert_allclose(ours, theirs, rtol=1e-5, atol=1e-6)


@pytest.mark.parametrize("construction", CONSTRUCTIONS)
def test_zero_pixels(construction):
    """An empty image transforms to 0. As closed squares, a zero pixel rising to a small value adds
    a square of that weight: the transform is continuous, and its derivative is the pixel's
    gradient. As vertices a cell appears at the weight of its largest corner: zero pixels get 0."""
    images = np.zeros((2, 3, 4), F32)
    images[1, 1, 1:3] = [-0.5, 0.75]
    v = directions(np.random.default_rng(3), 2, 4)
    lin = np.linspace(-1, 1, 5, dtype=F32)
    grad_output = np.random.default_rng(4).normal(size=(2, 5, 4)).astype(F32)
    assert not ks.cubical_ect_forward(images[:1], v, lin, weighted=True, construction=construction).any()
    expected = smooth_cubical_ect_backward(images, v, lin, grad_output, scale=3.0, construction=construction,
                                           weighted=True)
    got = ks.cubical_ect_backward(images, v, lin, grad_output, scale=3.0, construction=construction, weighted=True)
    np.testing.assert_allclose(got[0], expected[0], rtol=1e-5, atol=1e-6)
    np.testing.assert_allclose(got[1], expected[1], rtol=1e-5, atol=1e-6)
    assert got[0][images == 0].any() == (construction == "top")
    # Central differences at a zero pixel next to the negative one and at one in the background.
    for pixel in [(1, 1, 0), (1, 2, 3), (0, 0, 0)]:
        step = np.zeros_like(images)
        step[pixel] = 1e-3
        change = [float((ks.cubical_ect_forward(images + sign * step, v, lin, scale=3.0, construction=construction,
                                                weighted=True).astype(np.float64) * grad_output).sum())
                  for sign in (1, -1)]
        if construction == "top":
            assert abs((change[0] - change[1]) / 2e-3 - got[0][pixel]) < 1e-2 * max(1.0, abs(got[0][pixel]))
        else:
            assert got[0][pixel] == 0


def test_empty_directions_and_thresholds():
    images = np.zeros((2, 3, 4), F32)
    v = kelvano.generate_2d_directions(4)
    lin = np.linspace(-1, 1, 5, dtype=F32)
    assert ks.cubical_ect_forward(np.ones((0, 3, 4), F32), v, lin).shape == (0, 5, 4)
    assert ks.cubical_ect_forward(images + 1, v[:, :0], lin).shape == (2, 5, 0)
    assert ks.cubical_ect_forward(images + 1, v, lin[:0]).shape == (2, 0, 4)
    grad_images, grad_v = ks.cubical_ect_backward(images + 1, v, lin[:0], np.ones((2, 0, 4), F32), weighted=True)
    assert not grad_images.any() and not grad_v.any()


# ---- complexes ----


def random_complex(rng, n=40, d=9, objects=3, joined=False):
    """Vertices in `objects` objects (joined: cells may take vertices of other objects), edges,
    triangles, squares, tetrahedra and cubes, weighted."""
    batch = np.sort(rng.integers(0, objects, n))
    nh = rng.uniform(-1, 1, (n, d)).astype(F32)

    def family(rows, count):
        first = rng.integers(0, n, count)
        if joined:
            return np.vstack([first, rng.integers(0, n, (rows - 1, count))])
        same = [rng.choice(np.flatnonzero(batch == batch[i]), rows - 1) for i in first]
        return np.vstack([first, np.array(same).T])

    cells = {1: family(2, 60), 2: family(rng.choice([3, 4]), 30), 3: family(rng.choice([4, 8]), 10)}
    weights = {0: rng.normal(size=n), 2: rng.normal(size=30), 3: rng.normal(size=10)}
    return nh, batch, cells, weights


@pytest.mark.parametrize("joined", [False, True], ids=["within-objects", "joining-objects"])
@pytest.mark.parametrize("weighted", [False, True])
@pytest.mark.parametrize("seed", range(3))
def test_complexes_match_the_reference(seed, weighted, joined):
    rng = np.random.default_rng(seed)
    nh, batch, cells, weights = random_complex(rng, joined=joined)
    weights = weights if weighted else None
    lin = np.linspace(-1, 1, 12, dtype=F32)
    expected = smooth_complex_ect(nh, lin, cells, weights=weights, scale=6.0, batch=batch, dim_size=4)
    for function in COMPLEX_FORWARD:
        got = function(nh, lin, cells, weights=weights, scale=6.0, batch=batch, dim_size=4)
        np.testing.assert_allclose(got, expected, **tolerance(expected), err_msg=function.__name__)
    grad_output = rng.normal(size=(4, 12, 9)).astype(F32)
    grad_nh, grad_weights = smooth_complex_ect_backward(nh, lin, cells, grad_output, weights=weights, scale=6.0,
                                                        batch=batch)
    for function in COMPLEX_BACKWARD:
        got_nh, got_weights = function(nh, lin, cells, grad_output, weights=weights, scale=6.0, batch=batch)
        assert got_nh.dtype == F32 and sorted(got_weights) == [0, 1, 2, 3]
        np.testing.assert_allclose(got_nh, grad_nh, **tolerance(grad_nh), err_msg=function.__name__)
        for dim, expected_weights in grad_weights.items():
            assert got_weights[dim].dtype == np.float64
            np.testing.assert_allclose(got_weights[dim], expected_weights, **tolerance(expected_weights))


def test_triangle_meshes_are_the_mesh_transform():
    """On vertices, edges and triangles: the mesh transform and its gradient, without ties."""
    rng = np.random.default_rng(11)
    nh = rng.uniform(-1, 1, (30, 8)).astype(F32)
    edges, faces = rng.integers(0, 30, (2, 70)), rng.integers(0, 30, (3, 40))
    batch, lin = np.zeros(30, np.int64), np.linspace(-1, 1, 16, dtype=F32)
    expected = kelvano.compute_ect_faces_forward(nh, batch, edges, faces, lin, 1, 20.0)
    got = ks.complex_ect_forward(nh, lin, {1: edges, 2: faces}, scale=20.0)
    np.testing.assert_allclose(got, expected, rtol=0, atol=4e-7)
    grad_output = rng.normal(size=(1, 16, 8)).astype(F32)
    expected = kelvano.compute_ect_faces_backward(nh, batch, edges, faces, lin, grad_output, 20.0)
    got, _ = ks.complex_ect_backward(nh, lin, {1: edges, 2: faces}, grad_output, scale=20.0)
    np.testing.assert_allclose(got, expected, rtol=1e-5, atol=1e-5)


def test_complex_ties_and_nan_heights():
    """Ties go to the lowest vertex index whatever the cell's order; a NaN height loses."""
    nh = np.array([[0.5], [0.5], [np.nan], [0.1]], F32)
    cells = {1: np.array([[1, 2], [0, 3]]), 2: np.array([[3], [2], [1]])}
    lin = np.linspace(-1, 1, 5, dtype=F32)
    grad_output = np.random.default_rng(1).normal(size=(1, 5, 1)).astype(F32)
    expected = smooth_complex_ect_backward(nh, lin, cells, grad_output, scale=3.0)
    got = ks.complex_ect_backward(nh, lin, cells, grad_output, scale=3.0)
    np.testing.assert_allclose(got[0][[0, 1, 3]], expected[0][[0, 1, 3]], rtol=1e-5, atol=1e-6)
    assert np.isnan(got[0][2, 0]) == np.isnan(expected[0][2, 0])


@pytest.mark.parametrize("weighted", [False, True])
def test_complex_steep_step_gives_the_exact_transform(weighted):
    rng = np.random.default_rng(5)
    nh, batch, cells, weights = random_complex(rng, joined=True)
    weights = weights if weighted else None
    levels = np.unique(nh)
    lin = ((levels[:-1] + levels[1:]) / 2).astype(F32)[::7]
    exact = ks.complex_ect(nh, lin, cells, weights=weights, batch=batch, dim_size=3)
    got = ks.complex_ect_forward(nh, lin, cells, weights=weights, scale=1e8, batch=batch, dim_size=3)
    np.testing.assert_allclose(got, exact, rtol=0, atol=1e-12 if not weighted else 2e-6)


# ---- errors, before any work ----

IMAGES = np.ones((2, 3, 4), F32)
V = kelvano.generate_2d_directions(4)
LIN = np.linspace(-1, 1, 4, dtype=F32)
UPSTREAM = np.ones((2, 4, 4), F32)

BACKWARD_ERRORS = [
    ({"grad_output": UPSTREAM[:1]}, ValueError,
     "grad_output must have shape (2, 4, 4), one row per image and threshold and one column per direction, "
     "not (1, 4, 4)"),
    ({"grad_output": UPSTREAM.astype(np.float64)}, TypeError,
     "argument 'grad_output' must be a 3-d numpy.ndarray of float32, not a 3-d numpy.ndarray of float64"),
    ({"v": V[:1]}, ValueError, "v must have one row per axis of the images (2), not 1"),
    ({"images": IMAGES * np.nan, "weighted": True}, ValueError, None),
    ({"construction": "cubes"}, ValueError, "construction must be 'top' or 'vertex', not 'cubes'"),
]


@pytest.mark.parametrize("function", BACKWARD, ids=lambda f: f.__name__)
@pytest.mark.parametrize("overrides,error,message", BACKWARD_ERRORS, ids=[str(m)[:50] for _, _, m in BACKWARD_ERRORS])
def test_backward_errors(function, overrides, error, message):
    kwargs = {"images": IMAGES, "v": V, "lin": LIN, "grad_output": UPSTREAM, **overrides}
    with pytest.raises(error) as raised:
        function(**kwargs)
    if message is not None:
        assert str(raised.value) == message
    # The forward refuses the same images, directions and options with the same words.
    kwargs.pop("grad_output")
    if "grad_output" not in overrides:
        with pytest.raises(error) as forward_raised:
            FORWARD[0](**kwargs)
        assert str(forward_raised.value) == str(raised.value)


def test_complex_backward_errors():
    nh = np.zeros((3, 2), F32)
    with pytest.raises(ValueError) as raised:
        ks.complex_ect_backward(nh, LIN, {1: np.array([[0], [1]])}, np.ones((1, 3, 2), F32))
    assert str(raised.value).startswith("grad_output must have shape (objects, 4, 2)")
    with pytest.raises(ValueError) as raised:
        ks.complex_ect_backward(nh, LIN, {1: np.array([[0], [1]])}, np.ones((1, 4, 2), F32), batch=np.array([0, 1, 0]))
    assert str(raised.value) == "batch[1]=1 is out of range [0, 1)"


# ---- the same bits on the pool and on every target ----

SAME_BITS = """
    import hashlib
    import numpy as np
    import kelvano, kelvano_shapes as ks

    rng = np.random.default_rng(9)
    digest = hashlib.sha256()
    for shape, n, d in [((28, 28), 30, 64), ((48, 50, 61), 1, 33), ((9, 7, 5), 6, 12)]:
        images = ((rng.random((n, *shape)) < 0.7) * rng.normal(size=(n, *shape))).astype(np.float32)
        v = kelvano.generate_uniform_directions(d, len(shape), 3)
        lin = np.linspace(-0.8, 0.8, 29, dtype=np.float32)
        upstream = rng.normal(size=(n, 29, d)).astype(np.float32)
        for construction in ("top", "vertex"):
            for weighted in (False, True):
                options = dict(scale=20.0, construction=construction, weighted=weighted)
                ours = ks.cubical_ect_forward_parallel(images, v, lin, **options)
                assert ours.tobytes() == ks.cubical_ect_forward(images, v, lin, **options).tobytes()
                grads = ks.cubical_ect_backward_parallel(images, v, lin, upstream, **options)
                twins = ks.cubical_ect_backward(images, v, lin, upstream, **options)
                assert all(a.tobytes() == b.tobytes() for a, b in zip(grads, twins))
                for array in (ours, *grads):
                    digest.update(array.tobytes())
    nh = rng.uniform(-1, 1, (500, 70)).astype(np.float32)
    batch = np.sort(rng.integers(0, 5, 500))
    cells = {1: rng.integers(0, 500, (2, 1500)), 2: rng.integers(0, 500, (3, 900)), 3: rng.integers(0, 500, (4, 300))}
    weights = {0: rng.normal(size=500), 3: rng.normal(size=300)}
    lin = np.linspace(-1, 1, 40, dtype=np.float32)
    ours = ks.complex_ect_forward_parallel(nh, lin, cells, weights=weights, batch=batch)
    assert ours.tobytes() == ks.complex_ect_forward(nh, lin, cells, weights=weights, batch=batch).tobytes()
    upstream = rng.normal(size=(5, 40, 70)).astype(np.float32)
    grad_nh, grad_weights = ks.complex_ect_backward_parallel(nh, lin, cells, upstream, weights=weights, batch=batch)
    twin_nh, twin_weights = ks.complex_ect_backward(nh, lin, cells, upstream, weights=weights, batch=batch)
    assert grad_nh.tobytes() == twin_nh.tobytes()
    assert all(grad_weights[k].tobytes() == twin_weights[k].tobytes() for k in grad_weights)
    for array in (ours, grad_nh, *grad_weights.values()):
        digest.update(array.tobytes())
    print(digest.hexdigest())
"""


def test_parallel_twins_and_targets_give_the_same_bits():
    """1, 2 and 8 workers and every target this CPU runs: chunks of the 48 x 50 x 61 volume, blocks of
    directions of the complex, cells that join objects, partial vectors and uneven sign patterns."""
    from test_vecmath import cpu_targets

    def digest(env):
        proc = run_python(SAME_BITS, env=env, timeout=600)
        assert proc.returncode == 0, proc.stderr
        return proc.stdout.strip()

    digests = {f"{workers} workers": digest({"OMP_NUM_THREADS": str(workers)}) for workers in (1, 2, 8)}
    digests |= {target: digest({"KELVANO_SIMD": target, "OMP_NUM_THREADS": "2"}) for target in sorted(cpu_targets())}
    assert len(set(digests.values())) == 1, digests


def test_spacing_stretches_the_grid_of_every_image_transform():
    """Pixels twice as tall as wide: the transforms are those of the directions scaled by the
    stretch, and the directions' gradient comes back through that scaling."""
    rng = np.random.default_rng(8)
    images = grey(rng, (2, 4, 6), np.float32)
    v = directions(rng, 2, 5)
    lin = np.linspace(-0.8, 0.8, 9, dtype=F32)
    factors = np.array([2 * 6 / max(4 * 2, 6 * 1), 6 / max(4 * 2, 6 * 1)])  # size_k * max(n) / longest
    stretched = (v * factors[:, None]).astype(F32)
    options = dict(construction="vertex", weighted=True)
    for function in (ks.cubical_ect, ks.cubical_ect_parallel, *FORWARD):
        got = function(images, v, lin, spacing=(2.0, 1.0), **options)
        assert got.tobytes() == function(images, stretched, lin, **options).tobytes(), function.__name__
    grad_output = rng.normal(size=(2, 9, 5)).astype(F32)
    for function in BACKWARD:
        grad_images, grad_v = function(images, v, lin, grad_output, spacing=(2.0, 1.0), **options)
        plain_images, plain_v = function(images, stretched, lin, grad_output, **options)
        assert grad_images.tobytes() == plain_images.tobytes()
        np.testing.assert_array_equal(grad_v, (plain_v * factors[:, None]).astype(F32))
    assert ks.cubical_ect(images, v, lin, spacing=(3.0, 3.0)).tobytes() == ks.cubical_ect(images, v, lin).tobytes()
    with pytest.raises(ValueError) as raised:
        ks.cubical_ect_forward(images, v, lin, spacing=(1.0, 0.0))
    assert str(raised.value) == "spacing must be one positive finite size per axis of its pixels (4, 6), got (1.0, 0.0)"
