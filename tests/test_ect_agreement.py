"""kelvano_shapes.exact_ect against MunchLab's `ect` package (a different system, NumPy and Numba)
on shapes where the two conventions meet: heights and thresholds exact in float32 and float64,
evenly spaced thresholds, no duplicate edges. Skipped when `ect` is not installed (it is in the
bench extra, not the test extra: it brings Numba, SciPy and scikit-learn)."""
import numpy as np
import pytest

import kelvano_shapes as ks

ect = pytest.importorskip("ect")

AXES_2D = np.array([[1, 0], [0, 1], [-1, 0], [0, -1]], np.float64)
AXES_3D = np.concatenate([np.eye(3), -np.eye(3)])


def theirs(x, directions, edges, faces, radius, thresholds):
    complex_ = ect.EmbeddedComplex()
    for i, point in enumerate(x):
        complex_.add_node(i, point)
    for a, b in edges.T:
        complex_.add_edge(int(a), int(b))
    for triangle in faces.T:
        complex_.add_cell([int(c) for c in triangle], dim=2, check=False)
    calculator = ect.ECT(directions=ect.Directions.from_vectors(directions), num_thresh=thresholds,
                         bound_radius=radius)
    return np.asarray(calculator.calculate(complex_)).T  # thresholds x directions


def ours(x, directions, edges, faces, radius, thresholds):
    nh = (x @ directions.T).astype(np.float32)  # exact: small dyadic coordinates, axis directions
    lin = np.linspace(-radius, radius, thresholds).astype(np.float32)
    return ks.exact_ect(nh, lin, edge_index=edges, face=faces)[0]


def grid_graph(n):
    """An n x n grid of unit squares, each split into two triangles, at quarter-unit spacing."""
    i, j = np.meshgrid(np.arange(n), np.arange(n), indexing="ij")
    x = np.stack([i.ravel(), j.ravel()], axis=1) * 0.25 - 0.25 * (n - 1) / 2
    vid = lambda a, b: (a * n + b).ravel()
    a, b = i[:-1, :-1], j[:-1, :-1]
    edges = np.concatenate([np.stack([vid(i[:-1], j[:-1]), vid(i[1:], j[:-1])]), np.stack([vid(i[:, :-1], j[:, :-1]), vid(i[:, 1:], j[:, 1:])]),
                            np.stack([vid(a, b), vid(a + 1, b + 1)])], axis=1)
    faces = np.concatenate([np.stack([vid(a, b), vid(a + 1, b), vid(a + 1, b + 1)]),
                            np.stack([vid(a, b), vid(a, b + 1), vid(a + 1, b + 1)])], axis=1)
    return x, edges, faces


def shapes():
    triangle_with_tail = (np.array([[0, 0], [1, 0], [0, 1], [2, 2], [-2, 1]], np.float64),
                          np.array([[0, 1, 2, 2], [1, 2, 0, 3]]), np.array([[0], [1], [2]]))
    x, edges, faces = grid_graph(5)
    tetrahedron_boundary = (np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], np.float64),
                            np.array([[0, 0, 0, 1, 1, 2], [1, 2, 3, 2, 3, 3]]),
                            np.array([[0, 0, 0, 1], [1, 1, 2, 2], [2, 3, 3, 3]]))
    return {
        "triangle-with-tail": (*triangle_with_tail, AXES_2D),
        "grid-graph": (x, edges, np.zeros((3, 0), np.int64), AXES_2D),
        "grid-mesh": (x, edges, faces, AXES_2D),
        "tetrahedron-boundary": (*tetrahedron_boundary, AXES_3D),
    }


@pytest.mark.parametrize("name", list(shapes()))
def test_exact_counts_agree_with_ect(name):
    x, edges, faces, directions = shapes()[name]
    # Thresholds every quarter unit from -2 to 2: every height lies on one, so ties are tested.
    args = (x, directions, np.asarray(edges, np.int64), np.asarray(faces, np.int64), 2.0, 17)
    np.testing.assert_array_equal(ours(*args), theirs(*args))
