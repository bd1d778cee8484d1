"""The smoothed transforms of graphs (nodes minus edges) and triangle meshes (plus faces)."""
import numpy as np
import pytest

import kelvano
from conftest import (
    assert_same_bits,
    central_differences,
    internal_failure_type,
    step_gradient64,
    step_sums64,
    step_sums_in_double,
)

F32 = np.float32
I64 = np.int64
NO_EDGES = np.zeros((2, 0), I64)
NO_FACES = np.zeros((3, 0), I64)


def transform(nh, batch, edges, faces, lin, dim_size, scale=50.0):
    if faces is None:
        return kelvano.compute_ect_edges_forward(nh, batch, edges, lin, dim_size, scale)
    return kelvano.compute_ect_faces_forward(nh, batch, edges, faces, lin, dim_size, scale)


def gradient(nh, batch, edges, faces, lin, grad_output, scale=50.0):
    if faces is None:
        return kelvano.compute_ect_edges_backward(nh, batch, edges, lin, grad_output, scale)
    return kelvano.compute_ect_faces_backward(nh, batch, edges, faces, lin, grad_output, scale)


# ---- float64 references, from the Euler characteristic: nodes - edges + faces ----


def simplex_terms(nh, batch, edges, faces):
    """(sign, heights, objects, vertex that gives the height) for the edge and face terms."""
    terms = []
    for sign, simplices in ((-1.0, edges), (1.0, faces)):
        if simplices is None or simplices.shape[1] == 0:
            continue
        heights = nh[simplices].max(axis=0)  # no NaN and no ties in the random inputs
        vertex = np.take_along_axis(simplices[:, :, None], nh[simplices].argmax(axis=0)[None], axis=0)[0]
        terms.append((sign, heights, batch[simplices[0]], vertex))
    return terms


def forward64(nh, batch, edges, faces, lin, dim_size, scale):
    nh = np.asarray(nh, np.float64)
    out = step_sums64(nh, batch, lin, dim_size, scale)
    for sign, heights, objects, _ in simplex_terms(nh, batch, edges, faces):
        out += sign * step_sums64(heights, objects, lin, dim_size, scale)
    return out


def backward64(nh, batch, edges, faces, lin, grad_output, scale):
    nh = np.asarray(nh, np.float64)
    grad = step_gradient64(nh, batch, lin, grad_output, scale)
    for sign, heights, objects, vertex in simplex_terms(nh, batch, edges, faces):
        term = sign * step_gradient64(heights, objects, lin, grad_output, scale)
        np.add.at(grad, (vertex, np.arange(nh.shape[1])[None, :]), term)
    return grad


def mesh(rng, n, d, t, objects, n_edges, n_faces):
    """Random heights and simplices, with duplicates, repeated vertices and cross-object simplices."""
    nh = rng.uniform(-1.0, 1.0, size=(n, d)).astype(F32)
    batch = rng.integers(0, objects, size=n)
    lin = np.linspace(-1.1, 1.1, t, dtype=F32)
    edges = rng.integers(0, n, size=(2, n_edges))
    faces = None if n_faces is None else rng.integers(0, n, size=(3, n_faces))
    return nh, batch, edges, faces, lin


MESHES = [
    # n, d, t, objects, edges, faces (None: the edge functions)
    (2, 1, 3, 1, 1, None),
    (30, 4, 9, 3, 50, None),
    (30, 4, 9, 3, 50, 40),
    (80, 7, 16, 2, 200, 150),
]


@pytest.mark.parametrize("n,d,t,objects,n_edges,n_faces", MESHES)
def test_forward_and_backward_match_a_float64_reference(rng, n, d, t, objects, n_edges, n_faces):
    nh, batch, edges, faces, lin = mesh(rng, n, d, t, objects, n_edges, n_faces)
    scale = 8.0
    out = transform(nh, batch, edges, faces, lin, objects, scale)
    assert out.shape == (objects, t, d) and out.dtype == np.float32
    terms = n + n_edges + (n_faces or 0)
    np.testing.assert_allclose(out, forward64(nh, batch, edges, faces, lin, objects, scale), rtol=1e-5, atol=2e-6 * terms)

    grad_output = rng.normal(size=(objects, t, d)).astype(F32)
    grad = gradient(nh, batch, edges, faces, lin, grad_output, scale)
    assert grad.shape == (n, d) and grad.dtype == np.float32
    reference = backward64(nh, batch, edges, faces, lin, grad_output, scale)
    np.testing.assert_allclose(grad, reference, rtol=1e-4, atol=1e-5 * scale * t)


@pytest.mark.parametrize("with_faces", [False, True])
def test_backward_is_the_derivative_of_forward(rng, with_faces):
    nh, batch, edges, faces, lin = mesh(rng, 8, 3, 13, 2, 12, 9 if with_faces else None)
    scale = 4.0
    grad_output = rng.normal(size=(2, 13, 3))
    grad = gradient(nh, batch, edges, faces, lin, grad_output.astype(F32), scale)
    numeric = central_differences(lambda h: forward64(h, batch, edges, faces, lin, 2, scale), nh, grad_output)
    np.testing.assert_allclose(grad, numeric, rtol=1e-4, atol=1e-4)


# ---- exact results ----


def test_one_edge_counts_nodes_minus_edges_exactly():
    nh = np.array([[0.0], [1.0]], F32)
    lin = np.array([-1.0, 0.5, 2.0], F32)
    out = kelvano.compute_ect_edges_forward(nh, np.zeros(2, I64), np.array([[0], [1]]), lin, 1, 500.0)
    assert out[0, :, 0].tolist() == [0.0, 1.0, 1.0]


def test_one_triangle_counts_nodes_minus_edges_plus_faces_exactly():
    nh = np.array([[0.0], [1.0], [2.0]], F32)
    edges = np.array([[0, 1, 2], [1, 2, 0]])
    face = np.array([[0], [1], [2]])
    lin = np.array([-1.0, 0.5, 1.5, 3.0], F32)
    out = kelvano.compute_ect_faces_forward(nh, np.zeros(3, I64), edges, face, lin, 1, 500.0)
    assert out[0, :, 0].tolist() == [0.0, 1.0, 1.0, 1.0]


def graph(rng, n=12, d=3, t=5, objects=2):
    nh = rng.uniform(-1, 1, size=(n, d)).astype(F32)
    batch = rng.integers(0, objects, size=n)
    lin = np.linspace(-1, 1, t, dtype=F32)
    grad_output = rng.normal(size=(objects, t, d)).astype(F32)
    return nh, batch, lin, grad_output


@pytest.mark.parametrize("edge_rows", [0, 2, 5])
def test_without_edges_the_edge_functions_are_the_point_functions(rng, edge_rows):
    nh, batch, lin, grad_output = graph(rng)
    no_edges = np.zeros((edge_rows, 0), I64)
    assert_same_bits(
        kelvano.compute_ect_edges_forward(nh, batch, no_edges, lin, 2),
        kelvano.compute_ect_points_forward(nh, batch, lin, 2),
    )
    assert_same_bits(
        kelvano.compute_ect_edges_backward(nh, batch, no_edges, lin, grad_output),
        kelvano.compute_ect_points_backward(nh, batch, lin, grad_output),
    )


@pytest.mark.parametrize("face_rows", [0, 1, 3, 4])
@pytest.mark.parametrize("n_edges", [0, 15])
def test_without_faces_the_face_functions_are_the_edge_functions(rng, face_rows, n_edges):
    nh, batch, lin, grad_output = graph(rng)
    edges = rng.integers(0, len(nh), size=(2, n_edges))
    no_faces = np.zeros((face_rows, 0), I64)
    assert_same_bits(
        kelvano.compute_ect_faces_forward(nh, batch, edges, no_faces, lin, 2),
        kelvano.compute_ect_edges_forward(nh, batch, edges, lin, 2),
    )
    assert_same_bits(
        kelvano.compute_ect_faces_backward(nh, batch, edges, no_faces, lin, grad_output),
        kelvano.compute_ect_edges_backward(nh, batch, edges, lin, grad_output),
    )


# The edge and face terms are point transforms of the simplices taken as points. Forward, the
# float32 steps of nodes, edges and faces are each summed in double, combined
# (V - W) + X in double and rounded once; backward, the point gradients are combined in float32 in
# a fixed order. These compose the expected result from the point functions.


def composed_forward(nh, batch, edges, faces, lin, dim_size, scale=50.0):
    out = step_sums_in_double(nh, batch, lin, dim_size, scale)
    out -= step_sums_in_double(np.fmax(nh[edges[0]], nh[edges[1]]), batch[edges[0]], lin, dim_size, scale)
    if faces is not None:
        heights = np.fmax(np.fmax(nh[faces[0]], nh[faces[1]]), nh[faces[2]])
        out += step_sums_in_double(heights, batch[faces[0]], lin, dim_size, scale)
    return out.astype(F32)


def composed_backward(nh, batch, edges, faces, lin, grad_output, scale=50.0):
    grad = kelvano.compute_ect_points_backward(nh, batch, lin, grad_output, scale)
    # An edge goes to u only when u is strictly higher; a face to the first strictly highest vertex.
    u, v = nh[edges[0]], nh[edges[1]]
    edge_vertex = np.where(u > v, edges[0][:, None], edges[1][:, None])
    routes = [(np.where(u > v, u, v), batch[edges[0]], edge_vertex, -grad_output)]
    if faces is not None:
        height, vertex = nh[faces[0]], np.repeat(faces[0][:, None], nh.shape[1], axis=1)
        for row in (1, 2):
            higher = nh[faces[row]] > height
            height = np.where(higher, nh[faces[row]], height)
            vertex = np.where(higher, faces[row][:, None], vertex)
        routes.append((height, batch[faces[0]], vertex, grad_output))
    for heights, objects, vertex, upstream in routes:
        term = kelvano.compute_ect_points_backward(np.ascontiguousarray(heights), objects, lin, upstream, scale)
        for s in range(term.shape[0]):
            for j in range(term.shape[1]):
                grad[vertex[s, j], j] = term[s, j] + grad[vertex[s, j], j]
    return grad


@pytest.mark.parametrize("with_faces", [False, True])
def test_terms_are_the_point_transforms_of_the_simplices(rng, with_faces):
    nh, batch, lin, grad_output = graph(rng, n=15, d=4, t=7, objects=3)
    nh[3, :2] = nh[4, :2]  # ties between vertices
    nh[5:8, 2] = 0.25
    edges = np.concatenate([rng.integers(0, 15, size=(2, 40)), [[3, 3, 5, 6, 9, 9], [4, 4, 6, 5, 9, 2]]], axis=1)
    faces = np.concatenate([rng.integers(0, 15, size=(3, 30)), [[5, 7, 3, 2], [6, 6, 4, 2], [7, 5, 3, 2]]], axis=1) if with_faces else None
    assert_same_bits(transform(nh, batch, edges, faces, lin, 3), composed_forward(nh, batch, edges, faces, lin, 3))
    assert_same_bits(gradient(nh, batch, edges, faces, lin, grad_output), composed_backward(nh, batch, edges, faces, lin, grad_output))


# ---- single simplices: which node and which object ----


def routed(nh, batch, lin, grad_output, vertex, obj, sign, scale=50.0):
    """The point gradient plus one simplex term at nh[vertex], in object obj, sent to vertex."""
    grad = kelvano.compute_ect_points_backward(nh, batch, lin, grad_output, scale)
    term = kelvano.compute_ect_points_backward(nh[[vertex]], np.array([obj]), lin, sign * grad_output, scale)
    grad[vertex] = term[0] + grad[vertex]
    return grad


def one_node(rng, heights, batch):
    nh = np.array(heights, F32).reshape(-1, 1)
    lin = np.linspace(-1, 1, 9, dtype=F32)
    grad_output = rng.normal(size=(max(batch) + 1, 9, 1)).astype(F32)
    return nh, np.array(batch, I64), lin, grad_output


@pytest.mark.parametrize(
    "heights,edge,vertex",
    [
        ([0.4, 0.4], [0, 1], 1),  # a tie goes to the second endpoint
        ([0.4, 0.4], [1, 0], 0),
        ([0.5, 0.4], [0, 1], 0),
        ([0.3, 0.4], [0, 1], 1),
        ([0.3, 0.4], [1, 1], 1),  # a self-loop
        ([np.nan, 0.4], [0, 1], 1),  # NaN at either end goes to the second endpoint
        ([0.4, np.nan], [0, 1], 1),
    ],
)
def test_an_edge_term_goes_to_one_endpoint(rng, heights, edge, vertex):
    nh, batch, lin, grad_output = one_node(rng, heights, [0, 0])
    grad = kelvano.compute_ect_edges_backward(nh, batch, np.array(edge).reshape(2, 1), lin, grad_output)
    assert_same_bits(grad, routed(nh, batch, lin, grad_output, vertex, 0, -1))


@pytest.mark.parametrize(
    "heights,face,vertex",
    [
        ([0.5, 0.5, 0.2], [0, 1, 2], 0),  # ties go to the earliest vertex
        ([0.2, 0.5, 0.5], [0, 1, 2], 1),
        ([0.5, 0.5, 0.5], [2, 1, 0], 2),
        ([0.2, 0.3, 0.5], [0, 1, 2], 2),
        ([0.2, 0.3, 0.5], [1, 1, 1], 1),
        ([np.nan, 0.3, 0.5], [0, 1, 2], 0),  # nothing is greater than a NaN
        ([0.4, np.nan, 0.2], [0, 1, 2], 0),  # and a NaN is greater than nothing
        ([0.4, np.nan, 0.6], [0, 1, 2], 2),
    ],
)
def test_a_face_term_goes_to_the_first_highest_vertex(rng, heights, face, vertex):
    nh, batch, lin, grad_output = one_node(rng, heights, [0, 0, 0])
    grad = kelvano.compute_ect_faces_backward(nh, batch, NO_EDGES, np.array(face).reshape(3, 1), lin, grad_output)
    assert_same_bits(grad, routed(nh, batch, lin, grad_output, vertex, 0, 1))


def test_each_direction_routes_on_its_own(rng):
    nh = np.array([[0.4, 0.9], [0.4, 0.1]], F32)
    batch = np.zeros(2, I64)
    lin = np.linspace(-1, 1, 5, dtype=F32)
    grad_output = rng.normal(size=(1, 5, 2)).astype(F32)
    grad = kelvano.compute_ect_edges_backward(nh, batch, np.array([[0], [1]]), lin, grad_output)
    for j, vertex in enumerate([1, 0]):
        expected = routed(nh[:, [j]], batch, lin, grad_output[:, :, [j]].copy(), vertex, 0, -1)
        assert_same_bits(np.ascontiguousarray(grad[:, [j]]), expected)


@pytest.mark.parametrize(
    "heights,batch,simplex,obj,height",
    [
        # The larger finite height wins against a NaN (maxNum); the NaN node is in another object
        # so that its own steps do not hide the edge's.
        ([0.3, np.nan], [0, 1], [0, 1], 0, 0.3),
        ([0.3, 0.6], [0, 1], [0, 1], 0, 0.6),  # counted in the object of the first endpoint
        ([0.3, 0.6], [0, 1], [1, 0], 1, 0.6),
        ([0.3, np.nan, 0.1], [0, 1, 0], [0, 1, 2], 0, 0.3),
        ([0.3, 0.1, np.nan], [0, 0, 1], [0, 1, 2], 0, 0.3),
        ([0.3, np.nan, 0.5], [0, 1, 0], [0, 1, 2], 0, 0.5),
        ([0.3, 0.7, 0.5], [1, 0, 0], [0, 1, 2], 1, 0.7),
    ],
)
def test_forward_height_and_object_of_one_simplex(heights, batch, simplex, obj, height):
    nh = np.array(heights, F32).reshape(-1, 1)
    batch = np.array(batch, I64)
    lin = np.linspace(-1, 1, 9, dtype=F32)
    nodes = step_sums_in_double(nh, batch, lin, 2, 50.0)
    term = step_sums_in_double(np.array([[height]], F32), np.array([obj]), lin, 2, 50.0)
    simplices = np.array(simplex).reshape(-1, 1)
    if len(simplex) == 2:
        out, expected = kelvano.compute_ect_edges_forward(nh, batch, simplices, lin, 2), nodes - term
    else:
        out, expected = kelvano.compute_ect_faces_forward(nh, batch, NO_EDGES, simplices, lin, 2), nodes + term
    assert_same_bits(out[obj], expected[obj].astype(F32))
    assert_same_bits(out[1 - obj], nodes[1 - obj].astype(F32))


def test_a_duplicated_edge_is_subtracted_twice(rng):
    nh, batch, lin, _ = graph(rng)
    batch[:] = 0
    once = kelvano.compute_ect_edges_forward(nh, batch, np.array([[2], [5]]), lin, 1)
    twice = kelvano.compute_ect_edges_forward(nh, batch, np.array([[2, 2], [5, 5]]), lin, 1)
    nodes = kelvano.compute_ect_points_forward(nh, batch, lin, 1)
    np.testing.assert_allclose(nodes - twice, 2 * (nodes - once), rtol=1e-6, atol=1e-6)
    assert not np.allclose(twice, once)


# ---- index checks ----


@pytest.mark.parametrize("function", ["edges", "faces"])
def test_without_directions_only_first_vertices_are_checked_against_batch(function):
    nh = np.zeros((2, 0), F32)
    batch = np.array([0, 1, 1, 0])  # longer than nh has rows
    lin = np.linspace(-1, 1, 3, dtype=F32)
    edges = np.array([[3, 0], [99, -5]])
    faces = np.array([[2], [-1], [99]]) if function == "faces" else None
    out = transform(nh, batch, edges, faces, lin, 2)
    assert out.shape == (2, 3, 0)
    grad = gradient(nh, batch, edges, faces, lin, np.zeros((2, 3, 0), F32))
    assert grad.shape == (2, 0)


GOOD_EDGES = np.array([[0, 1], [1, 2]])
GOOD_FACES = np.array([[0], [1], [2]])


@pytest.mark.parametrize(
    "edges,faces,d",
    [
        (np.array([[0, 1]]), None, 2),  # too few rows
        (np.array([[-1], [0]]), None, 2),
        (np.array([[0], [-1]]), None, 2),
        (np.array([[3], [0]]), None, 2),  # equal to N
        (np.array([[0], [3]]), None, 2),
        (np.array([[5], [0]]), None, 0),  # past len(batch), no directions
        (np.array([[3], [-1]]), None, 1),  # within batch but not a row of nh
        (GOOD_EDGES, np.array([[0], [1]]), 2),
        (GOOD_EDGES, np.array([[-1], [0], [1]]), 2),
        (GOOD_EDGES, np.array([[0], [-1], [1]]), 2),
        (GOOD_EDGES, np.array([[0], [1], [3]]), 2),
        (GOOD_EDGES, np.array([[5], [0], [1]]), 0),
        (np.array([[0], [3]]), GOOD_FACES, 2),  # a bad edge with good faces
    ],
)
@pytest.mark.parametrize("backward", [False, True])
def test_bad_indices_are_internal_failures_and_the_next_call_works(edges, faces, d, backward):
    nh = np.zeros((3, d), F32)
    batch = np.array([0, 0, 1, 1])  # one entry longer than nh has rows
    lin = np.linspace(-1, 1, 3, dtype=F32)
    grad_output = np.ones((2, 3, d), F32)
    with pytest.raises(internal_failure_type()):
        if backward:
            gradient(nh, batch, edges, faces, lin, grad_output)
        else:
            transform(nh, batch, edges, faces, lin, 2)
    good_faces = None if faces is None else GOOD_FACES
    if backward:
        assert gradient(nh, batch, GOOD_EDGES, good_faces, lin, grad_output).shape == (3, d)
    else:
        assert transform(nh, batch, GOOD_EDGES, good_faces, lin, 2).shape == (2, 3, d)


def test_point_failures_still_apply():
    nh = np.zeros((3, 2), F32)
    lin = np.zeros(4, F32)
    with pytest.raises(internal_failure_type(), match="out of bounds"):
        kelvano.compute_ect_edges_forward(nh, np.zeros(2, I64), NO_EDGES, lin, 1)
    with pytest.raises(internal_failure_type(), match="out of bounds"):
        kelvano.compute_ect_faces_backward(nh, np.zeros(3, I64), NO_EDGES, NO_FACES, lin, np.ones((1, 3, 2), F32))
