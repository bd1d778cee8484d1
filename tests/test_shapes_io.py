"""Mesh files and adapters: round trips of every format, merged STL corners, clear errors."""
import types

import networkx as nx
import numpy as np
import pytest
import trimesh

from kelvano_shapes import as_shape, edges_of_faces, from_networkx, from_torch_geometric, from_trimesh, load_mesh


@pytest.fixture
def octahedron():
    return trimesh.Trimesh(
        vertices=[[1, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0], [0, 0, 1], [0, 0, -1]],
        faces=[[0, 2, 4], [2, 1, 4], [1, 3, 4], [3, 0, 4], [2, 0, 5], [1, 2, 5], [3, 1, 5], [0, 3, 5]],
        process=False,
    )


def triangles(shape):
    """The faces as sets of corner coordinates, independent of vertex numbering."""
    return sorted(tuple(sorted(map(tuple, shape.points[face]))) for face in shape.faces.T)


@pytest.mark.parametrize("suffix", [".off", ".obj", ".ply", ".stl"])
def test_each_format_round_trips_with_unique_edges(tmp_path, octahedron, suffix):
    path = tmp_path / f"octahedron{suffix}"
    octahedron.export(path)
    shape = load_mesh(path)
    assert shape.points.dtype == np.float32 and shape.edges.dtype == shape.faces.dtype == np.int64
    # STL keeps three corners per triangle: they must come back merged into 6 vertices.
    assert (len(shape.points), shape.edges.shape[1], shape.faces.shape[1]) == (6, 12, 8)
    assert triangles(shape) == triangles(from_trimesh(octahedron))
    assert len({tuple(e) for e in np.sort(shape.edges, axis=0).T}) == 12


def test_edges_of_faces_lists_each_shared_side_once():
    faces = np.array([[0, 1], [1, 2], [2, 3]])  # two triangles sharing the side 1-2
    np.testing.assert_array_equal(edges_of_faces(faces), [[0, 0, 1, 1, 2], [1, 2, 2, 3, 3]])


QUAD_FILES = {
    ".off": "OFF\n5 2 0\n0 0 0\n1 0 0\n1 1 0\n0 1 0\n2 2 0\n4 0 1 2 3\n3 1 4 2\n",
    ".obj": "v 0 0 0\nv 1 0 0\nv 1 1 0\nv 0 1 0\nv 2 2 0\nf 1 2 3 4\nf 2 5 3\n",
    ".ply": "ply\nformat ascii 1.0\nelement vertex 5\nproperty float x\nproperty float y\nproperty float z\n"
    "element face 2\nproperty list uchar int vertex_indices\nend_header\n"
    "0 0 0\n1 0 0\n1 1 0\n0 1 0\n2 2 0\n4 0 1 2 3\n3 1 4 2\n",
}


@pytest.mark.parametrize("suffix", sorted(QUAD_FILES))
def test_polygons_that_are_not_triangles_are_refused(tmp_path, suffix):
    path = tmp_path / f"quad{suffix}"
    path.write_text(QUAD_FILES[suffix])
    with pytest.raises(ValueError) as error:
        load_mesh(path)
    assert str(error.value) == f"{path}: 1 of 2 faces are not triangles (they have 4 corners); triangulate the mesh first"


@pytest.mark.parametrize(
    "name, content, message",
    [
        ("broken.off", "OFF\n4 1 0\n0 0\n", "not a readable OFF mesh"),
        ("broken.ply", "ply\nformat ascii 1.0\nelement vertex 3\n", "not a readable PLY mesh"),
        ("empty.obj", "", "the file holds no vertices"),
        ("mesh.xyz", "0 0 0\n", "unknown mesh format '.xyz'; load_mesh reads .off, .obj, .ply, .stl"),
    ],
)
def test_bad_files_raise_an_error_naming_the_file(tmp_path, name, content, message):
    path = tmp_path / name
    path.write_text(content)
    with pytest.raises(ValueError) as error:
        load_mesh(path)
    assert str(error.value).startswith(f"{path}: ") and message in str(error.value)


def test_networkx_graph_nodes_in_order_with_their_positions():
    graph = nx.Graph()
    graph.add_node("b", pos=(1.0, 2.0))
    graph.add_node("a", pos=(3.0, 4.0))
    graph.add_node("c", pos=(5.0, 6.0))
    graph.add_edges_from([("a", "c"), ("b", "a")])
    shape = from_networkx(graph)
    np.testing.assert_array_equal(shape.points, [[1, 2], [3, 4], [5, 6]])
    assert {tuple(sorted(e)) for e in shape.edges.T} == {(1, 2), (0, 1)}
    assert shape.faces.shape == (3, 0)
    graph.add_node("d")
    with pytest.raises(ValueError, match="graph node 'd' has no 'pos' attribute"):
        as_shape(graph)


def test_torch_geometric_data_gives_its_positions_edges_and_faces():
    torch = pytest.importorskip("torch")
    # The attributes a torch_geometric Data carries (that package is not a test dependency).
    data = types.SimpleNamespace(
        pos=torch.rand(4, 3), edge_index=torch.tensor([[0, 1], [1, 2]]), face=torch.tensor([[0], [1], [2]])
    )
    shape = from_torch_geometric(data)
    np.testing.assert_array_equal(shape.points, data.pos.numpy())
    np.testing.assert_array_equal(shape.edges, [[0, 1], [1, 2]])
    np.testing.assert_array_equal(shape.faces, [[0], [1], [2]])
    assert from_torch_geometric(types.SimpleNamespace(pos=data.pos, edge_index=None)).faces.shape == (3, 0)
