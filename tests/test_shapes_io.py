"""Mesh files and adapters: round trips of every format, merged STL corners, point clouds, and
the exact refusal of every faulty file."""
import copy
import itertools
import pickle
import types

import networkx as nx
import numpy as np
import pytest
import trimesh

import kelvano_shapes.io
from kelvano_shapes import Shape, as_shape, edges_of_faces, from_networkx, from_torch_geometric, load_mesh


@pytest.fixture
def octahedron():
    return trimesh.Trimesh(
        vertices=[[1, 0, 0], [-1, 0, 0], [0, 1, 0], [0, -1, 0], [0, 0, 1], [0, 0, -1]],
        faces=[[0, 2, 4], [2, 1, 4], [1, 3, 4], [3, 0, 4], [2, 0, 5], [1, 2, 5], [3, 1, 5], [0, 3, 5]],
        process=False,
    )


def merged_by_first_appearance(corners):
    """Reference STL merge: points and faces (3 x F) numbering equal corners by first appearance
    (a dict of coordinate tuples, in which -0.0 and 0.0 are one key)."""
    number = {}
    faces = [number.setdefault(tuple(map(float, corner)), len(number)) for corner in corners]
    return np.array(list(number), np.float32).reshape(-1, 3), np.array(faces, np.int64).reshape(-1, 3).T


def reference_edges(faces):
    sides = {tuple(sorted((face[a], face[b]))) for face in np.asarray(faces).T for a, b in ((0, 1), (1, 2), (0, 2))}
    return np.array(sorted(sides), np.int64).reshape(-1, 2).T


def binary_stl(corners, count=None):
    """A binary STL of the triangles whose corners are consecutive rows of `corners`."""
    records = np.zeros(len(corners) // 3, kelvano_shapes.io._STL_RECORD)
    records["corners"] = np.reshape(corners, (-1, 3, 3))
    header = b"solid written by the tests".ljust(80)  # binary headers may start like ASCII files
    return header + np.uint32(len(records) if count is None else count).tobytes() + records.tobytes()


def binary_ply(points, faces):
    """A little-endian binary PLY of float32 points and faces of any sizes."""
    header = (
        f"ply\nformat binary_little_endian 1.0\nelement vertex {len(points)}\nproperty float x\n"
        f"property float y\nproperty float z\nelement face {len(faces)}\n"
        "property list uchar int vertex_indices\nend_header\n"
    ).encode()
    body = b"".join(np.uint8(len(face)).tobytes() + np.array(face, "<i4").tobytes() for face in faces)
    return header + np.asarray(points, "<f4").tobytes() + body


def ascii_ply(points, faces, vertices=None):
    header = (
        f"ply\nformat ascii 1.0\nelement vertex {len(points) if vertices is None else vertices}\n"
        f"property float x\nproperty float y\nproperty float z\nelement face {len(faces)}\n"
        "property list uchar int vertex_indices\nend_header\n"
    )
    lines = [" ".join(map(str, p)) for p in points] + [" ".join(map(str, [len(f), *f])) for f in faces]
    return header + "".join(line + "\n" for line in lines)


TRIANGLE = [[0, 0, 0], [1, 0, 0], [0, 1, 0]]
SQUARE = [*TRIANGLE, [1, 1, 0]]


@pytest.mark.parametrize(
    "file_type, options",
    [
        ("off", {}),
        ("obj", {}),
        ("ply", {"encoding": "binary"}),
        ("ply", {"encoding": "ascii"}),
        ("stl", {}),
        ("stl_ascii", {}),
    ],
)
def test_each_format_round_trips(tmp_path, octahedron, file_type, options):
    path = tmp_path / f"octahedron.{file_type[:3]}"
    data = octahedron.export(file_type=file_type, **options)
    path.write_bytes(data.encode() if isinstance(data, str) else data)
    shape = load_mesh(path)
    assert shape.points.dtype == np.float32 and shape.edges.dtype == shape.faces.dtype == np.int64
    if file_type.startswith("stl"):
        # Three corners per triangle in the file, merged back into 6 vertices by first appearance.
        points, faces = merged_by_first_appearance(octahedron.vertices[octahedron.faces].reshape(-1, 3))
    else:
        points, faces = octahedron.vertices, octahedron.faces.T
    np.testing.assert_array_equal(shape.points, points)
    np.testing.assert_array_equal(shape.faces, faces)
    np.testing.assert_array_equal(shape.edges, reference_edges(faces))
    assert shape.edges.shape == (2, 12)


@pytest.mark.parametrize(
    "patch",
    [
        {},
        # Blocks of a few corners and triangles: every block boundary is crossed.
        {"_CORNER_BLOCK": 5, "_STL_BLOCK": 3},
        # Hashes that clash: on every corner, and on corners of equal x.
        {"_corner_hash": lambda bits: np.zeros(len(bits), np.uint64)},
        {"_corner_hash": lambda bits: bits[:, 0].astype(np.uint64) << np.uint64(32), "_CORNER_BLOCK": 7},
    ],
    ids=["plain", "small blocks", "one hash", "hash of x"],
)
def test_stl_corners_merge_by_equal_coordinates_in_order_of_appearance(tmp_path, monkeypatch, rng, patch):
    for name, value in patch.items():
        monkeypatch.setattr(kelvano_shapes.io, name, value)
    pool = np.array(np.meshgrid([0, 1, 2.5], [0, -1], [0, 3], indexing="ij"), np.float32).reshape(3, -1).T
    triangles = np.array([rng.choice(len(pool), 3, replace=False) for _ in range(200)])
    corners = pool[triangles].reshape(-1, 3)
    corners[(corners == 0) & (rng.random(corners.shape) < 0.5)] = -0.0  # equal to 0.0
    path = tmp_path / "soup.stl"
    path.write_bytes(binary_stl(corners))
    shape = load_mesh(path)
    points, faces = merged_by_first_appearance(corners)
    np.testing.assert_array_equal(shape.points, points)
    assert not np.signbit(shape.points[shape.points == 0]).any()
    np.testing.assert_array_equal(shape.faces, faces)
    np.testing.assert_array_equal(shape.edges, reference_edges(faces))


OBJ_NUMBERING = """\
# vertices and faces interleaved, with texture and normal numbers
v 0 0 0
v 1 0 0
v 0 1 0
f 1/1 2/2 3/3
v 1 1 0 1.0
vt 0 0
f -3//1 -1//1 -2//1
v 5 5 5
f 4/1/1 -1/1/1 1/1/1
v 9 9 9
"""


def test_obj_numbers_from_one_counts_back_with_negative_numbers_and_keeps_unused_vertices(tmp_path):
    path = tmp_path / "numbering.obj"
    path.write_text(OBJ_NUMBERING)
    shape = load_mesh(path)
    np.testing.assert_array_equal(shape.points, [[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0], [5, 5, 5], [9, 9, 9]])
    np.testing.assert_array_equal(shape.faces, [[0, 1, 3], [1, 3, 4], [2, 2, 0]])


@pytest.mark.parametrize(
    "name, content",
    [
        ("cloud.off", "OFF\n4 0 0\n" + "".join(" ".join(map(str, p)) + "\n" for p in SQUARE)),
        ("cloud.obj", "".join("v " + " ".join(map(str, p)) + "\n" for p in SQUARE)),
        ("ascii.ply", ascii_ply(SQUARE, [])),
        ("binary.ply", binary_ply(SQUARE, [])),
        ("bare.ply", ascii_ply(SQUARE, []).replace("element face 0\nproperty list uchar int vertex_indices\n", "")),
    ],
)
def test_files_of_vertices_alone_are_point_clouds(tmp_path, name, content):
    path = tmp_path / name
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    shape = load_mesh(path)
    np.testing.assert_array_equal(shape.points, SQUARE)
    assert shape.edges.shape == (2, 0) and shape.faces.shape == (3, 0)


def off(points, faces):
    return f"OFF\n{len(points)} {len(faces)} 0\n" + "".join(
        " ".join(map(str, row)) + "\n" for row in [*points, *([len(f), *f] for f in faces)]
    )


def obj(points, faces):
    return "".join(f"v {x} {y} {z}\n" for x, y, z in points) + "".join(f"f {' '.join(map(str, f))}\n" for f in faces)


ASCII_STL = "solid t\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\n"

BAD_FILES = [
    # Faces whose corners are out of range or repeated, in each numbering.
    ("range.off", off(TRIANGLE, [[0, 1, 3]]), "face 0 (0 1 3) refers to a vertex outside 0 .. 2"),
    ("repeat.off", off(SQUARE, [[0, 1, 2], [2, 3, 2]]), "face 1 (2 3 2) repeats a corner"),
    ("range.ply", ascii_ply(TRIANGLE, [[0, 1, 7]]), "face 0 (0 1 7) refers to a vertex outside 0 .. 2"),
    ("negative.ply", ascii_ply(TRIANGLE, [[0, 1, -1]]), "face 0 (0 1 -1) refers to a vertex outside 0 .. 2"),
    ("repeat.ply", ascii_ply(TRIANGLE, [[0, 0, 1]]), "face 0 (0 0 1) repeats a corner"),
    ("bin-range.ply", binary_ply(TRIANGLE, [[0, 1, 2], [0, 1, 7]]), "face 1 (0 1 7) refers to a vertex outside 0 .. 2"),
    (
        "zero.obj",
        obj(TRIANGLE, [[0, 1, 2]]),
        "face 0 (0 1 2) refers to a vertex outside 1 .. 3 (or -3 .. -1 counting back from the face)",
    ),
    (
        "range.obj",
        obj(TRIANGLE, [[1, 2, 4]]),
        "face 0 (1 2 4) refers to a vertex outside 1 .. 3 (or -3 .. -1 counting back from the face)",
    ),
    (
        "back.obj",
        "v 0 0 0\nv 1 0 0\nf -3 -2 -1\nv 0 1 0\n",
        "face 0 (-3 -2 -1) refers to a vertex outside 1 .. 3 (or -2 .. -1 counting back from the face)",
    ),
    ("early.obj", "f 1 2 3\nv 0 0 0\n", "face 0 (1 2 3) refers to a vertex outside 1 .. 1"),
    ("repeat.obj", obj(TRIANGLE, [[1, 2, 3], [3, -1, 2]]), "face 1 (3 -1 2) repeats a corner"),
    (
        "repeat.stl",
        binary_stl([[0, 0, 0], [0, 0, 0], [1, 0, 0]]),
        "face 0 (0.0 0.0 0.0, 0.0 0.0 0.0, 1.0 0.0 0.0) repeats a corner",
    ),
    # Polygons other than triangles.
    ("quad.off", off(SQUARE, [[0, 1, 3, 2], [0, 1, 2]]), "face 0 has 4 corners: triangulate the mesh first"),
    ("quad.obj", obj(SQUARE, [[1, 2, 3], [1, 2, 4, 3]]), "face 1 has 4 corners: triangulate the mesh first"),
    ("line.obj", obj(SQUARE, [[1, 2]]), "face 0 has 2 corners: triangulate the mesh first"),
    ("quad.ply", ascii_ply(SQUARE, [[0, 1, 3, 2]]), "face 0 has 4 corners: triangulate the mesh first"),
    (
        "bin-quad.ply",
        binary_ply(SQUARE, [[0, 1, 2], [0, 1, 3, 2], [0, 1, 2]]),
        "face 1 has 4 corners: triangulate the mesh first",
    ),
    # Files cut short or whose counts lie.
    ("short.off", "OFF\n4 1 0\n0 0 0\n", "the header announces 5 lines of vertices and faces, but the file has 1"),
    (
        "short.ply",
        ascii_ply(TRIANGLE, [], vertices=4),
        "the header announces 4 vertex lines, but the file ends after 3",
    ),
    (
        "bin-short.ply",
        binary_ply(TRIANGLE, [[0, 1, 2]])[:-1],
        "the file ends inside its face data: the header announces 1 of them",
    ),
    (
        "short.stl",
        # Corners of 0 and 2 keep the records' bytes ASCII, and the header starts with "solid".
        binary_stl(np.multiply(TRIANGLE, 2), count=2),
        "the binary STL header's triangle count, 2, makes 184 bytes, but the file has 134",
    ),
    (
        "long.stl",
        binary_stl(TRIANGLE * 2, count=1),
        "the binary STL header's triangle count, 1, makes 134 bytes, but the file has 184",
    ),
    ("tiny.stl", bytes(10), "the file has 10 bytes: too short for a binary STL, and not an ASCII STL"),
    (
        "cut.stl",
        ASCII_STL + "facet normal 0 0 1\nouter loop\nvertex 0 0 0\n",
        "ASCII STL facet 1 is cut short or malformed",
    ),
    ("unended.stl", ASCII_STL, "the ASCII STL does not end with endsolid: the file is cut short"),
    # Files that are not of their format at all, or hold nothing.
    ("empty.obj", "", "the file holds no vertices"),
    ("empty.stl", "solid empty\nendsolid empty\n", "the file holds no vertices"),
    ("flat.off", "OFF\n2 0 0\n0 0 0\n1 0\n", "vertex 1 has fewer than 3 coordinates"),
    ("header.off", "3 0 0\n0 0 0\n", "not an OFF file: it does not start with OFF"),
    ("letters.off", "OFF\n1 0 0\nx y z\n", "not a readable OFF mesh (could not convert string to float: 'x')"),
    ("header.ply", "ply\nformat ascii 1.0\nelement vertex 3\n", "the PLY header has no end_header line"),
    ("mesh.ply", "OFF\n", "not a PLY file: it does not start with ply"),
    ("mesh.xyz", "0 0 0\n", "unknown mesh format '.xyz'; load_mesh reads .off, .obj, .ply, .stl, .msh, .vtu, .mesh"),
]


@pytest.mark.parametrize("name, content, message", BAD_FILES, ids=[case[0] for case in BAD_FILES])
def test_faulty_files_are_refused_naming_the_file_and_the_fault(tmp_path, name, content, message):
    path = tmp_path / name
    path.write_bytes(content if isinstance(content, bytes) else content.encode())
    with pytest.raises(ValueError) as error:
        load_mesh(path)
    assert str(error.value) == f"{path}: {message}"


@pytest.mark.parametrize("where", ["missing.off", "folder.stl", "missing.vtu", "folder.msh"])
def test_missing_paths_and_directories_fail_as_open_does(tmp_path, where):
    (tmp_path / "folder.stl").mkdir()
    (tmp_path / "folder.msh").mkdir()
    with pytest.raises(OSError) as expected:
        open(tmp_path / where, "rb")
    with pytest.raises(type(expected.value)) as error:
        load_mesh(tmp_path / where)
    assert type(error.value) in (FileNotFoundError, IsADirectoryError)
    assert str(error.value) == str(expected.value)


def test_edges_of_faces_lists_each_side_once_in_ascending_order(rng):
    faces = rng.integers(0, 12, (3, 60))
    np.testing.assert_array_equal(edges_of_faces(faces), reference_edges(faces))
    # Indices outside [0, 2**31) take a renumbering first.
    faces = np.array([[-5, 2**40], [7, 7], [2**40, 3]])
    np.testing.assert_array_equal(edges_of_faces(faces), reference_edges(faces))
    assert edges_of_faces(np.empty((3, 0), np.int64)).shape == (2, 0)


@pytest.mark.parametrize(
    "call, message",
    [
        (
            lambda: as_shape((np.zeros((3, 2)), np.zeros((5, 2), np.int64))),
            "edges must be an integer array of shape (2, K), one column per edge, got int64 of shape (5, 2); "
            "edges one per row need transposing: pass edges.T",
        ),
        (
            lambda: as_shape(Shape(np.zeros((3, 2)), np.zeros((2, 0), np.int64), np.zeros((4, 3), np.int32))),
            "faces must be an integer array of shape (3, K), one column per face, got int32 of shape (4, 3); "
            "faces one per row need transposing: pass faces.T",
        ),
        (
            lambda: edges_of_faces(np.zeros((5, 3), np.int64)),
            "faces must be an integer array of shape (3, K), one column per face, got int64 of shape (5, 3); "
            "faces one per row need transposing: pass faces.T",
        ),
        (
            lambda: as_shape((np.zeros((3, 2)), np.zeros((2, 4)))),
            "edges must be an integer array of shape (2, K), one column per edge, got float64 of shape (2, 4)",
        ),
    ],
    ids=["edge rows", "face rows of a Shape", "face rows to edges_of_faces", "float edges"],
)
def test_simplices_in_rows_are_refused_saying_how_to_transpose(call, message):
    with pytest.raises(ValueError) as error:
        call()
    assert str(error.value) == message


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
    rows = types.SimpleNamespace(pos=data.pos, edge_index=torch.tensor([[0, 1], [1, 2], [2, 3]]))
    with pytest.raises(ValueError, match=r"edge_index one per row need transposing: pass edge_index\.T$"):
        from_torch_geometric(rows)


# A unit cube's corners, vertex x + 2 y + 4 z at (x, y, z), and two ways to split it into
# tetrahedra: 6 around the diagonal 0-7 (each a path 0 -> 7 along the axes, in one order), or 5
# (the corners 1, 2, 4, 7 cut off, leaving the regular tetrahedron 0 3 5 6).
CUBE = np.array([[x, y, z] for z in (0, 1) for y in (0, 1) for x in (0, 1)], float)
CUBE_SPLITS = {
    6: [[0, a, a + b, 7] for a, b in ((1, 2), (1, 4), (2, 1), (2, 4), (4, 1), (4, 2))],
    5: [[1, 0, 3, 5], [2, 0, 3, 6], [4, 0, 5, 6], [7, 3, 5, 6], [0, 3, 5, 6]],
}
# Gmsh 2.2, whose meshio writer takes several cell types without Gmsh's entity tags.
MESHIO_WRITERS = {".msh": {"file_format": "gmsh22", "binary": False}, ".vtu": {}, ".mesh": {}}


def write_meshio(path, points, cells):
    meshio = pytest.importorskip("meshio")
    meshio.write(path, meshio.Mesh(points, cells), **MESHIO_WRITERS.get(path.suffix, {}))


def sides(cells, corners):
    """Each `corners`-vertex side of the cells (rows), once, as a sorted tuple."""
    return sorted({side for cell in cells for side in itertools.combinations(sorted(cell), corners)})


@pytest.mark.parametrize("suffix", MESHIO_WRITERS)
@pytest.mark.parametrize("split", CUBE_SPLITS)
def test_solid_meshes_list_every_edge_and_triangle_of_their_tetrahedra_once(tmp_path, suffix, split):
    tetrahedra = CUBE_SPLITS[split]
    # A side of the first tetrahedron, listed twice in two orders, and one of its edges.
    listed = [[5, 1, 0] if split == 5 else [2, 0, 3], [0, 5, 1] if split == 5 else [0, 3, 2]]
    path = tmp_path / f"cube{suffix}"
    write_meshio(path, CUBE, [("tetra", np.array(tetrahedra)), ("triangle", np.array(listed)), ("line", [[3, 0]])])
    shape = load_mesh(path)
    assert len(shape) == 3 and shape.tetrahedra.dtype == np.int64
    np.testing.assert_array_equal(shape.points, CUBE)
    np.testing.assert_array_equal(shape.tetrahedra, np.transpose(tetrahedra))
    # The listed triangle first, as written, then the others of the tetrahedra in ascending order.
    np.testing.assert_array_equal(shape.faces[:, 0], listed[0])
    assert [tuple(face) for face in shape.faces.T[1:]] == [f for f in sides(tetrahedra, 3) if set(f) != set(listed[0])]
    np.testing.assert_array_equal(shape.edges.T, sides(tetrahedra, 2))
    counts = (len(shape.points), shape.edges.shape[1], shape.faces.shape[1], shape.tetrahedra.shape[1])
    # 12 sides and a diagonal on each square face (and the long diagonal 0-7 of the 6 split);
    # 12 outer triangles and the inner ones.
    assert counts == {6: (8, 19, 18, 6), 5: (8, 18, 16, 5)}[split]
    assert counts[0] - counts[1] + counts[2] - counts[3] == 1


@pytest.mark.parametrize("suffix", MESHIO_WRITERS)
def test_surface_files_keep_their_triangles_as_written_once_without_tetrahedra(tmp_path, suffix):
    tetrahedra = CUBE_SPLITS[5]
    # The sides of the corner tetrahedra at their corner (listed first).
    outer = [list(side) for t in tetrahedra[:4] for side in itertools.combinations(t, 3) if t[0] in side]
    path = tmp_path / f"surface{suffix}"
    write_meshio(path, CUBE, [("triangle", np.array(outer + outer[:1]))])
    shape = load_mesh(path)
    np.testing.assert_array_equal(shape.faces.T, outer)
    np.testing.assert_array_equal(shape.edges.T, sides(outer, 2))
    assert shape.tetrahedra.shape == (4, 0)
    assert len(shape.points) - shape.edges.shape[1] + shape.faces.shape[1] == 2  # a sphere


SOLID_FAULTS = [
    (
        "range.vtu",
        [("tetra", [[0, 1, 2, 3], [0, 1, 2, 9]])],
        "tetrahedron 1 (0 1 2 9) refers to a vertex outside 0 .. 7",
    ),
    ("repeat.vtu", [("tetra", [[0, 1, 2, 3]]), ("tetra", [[4, 5, 5, 6]])], "tetrahedron 1 (4 5 5 6) repeats a corner"),
    # Medit numbers vertices from 1: meshio writes -1 as 0.
    ("range.mesh", [("tetra", [[-1, 0, 1, 2]])], "tetrahedron 0 (0 1 2 3) refers to a vertex outside 1 .. 8"),
    ("face.vtu", [("triangle", [[0, 1, 2], [0, 1, 8]])], "face 1 (0 1 8) refers to a vertex outside 0 .. 7"),
    ("edge.msh", [("tetra", [[0, 1, 2, 3]]), ("line", [[2, 2]])], "edge 0 (2 2) repeats a corner"),
    (
        "hexahedron.vtu",
        [("tetra", [[0, 1, 2, 4]]), ("hexahedron", [list(range(8))])],
        "the file holds hexahedron cells; load_mesh reads vertex, line, triangle and tetra cells",
    ),
    ("junk.vtu", b"<VTKFile", "not a readable VTU mesh"),
    ("empty.mesh", b"", "not a readable MESH mesh (Expected `Vertices`)"),
]


@pytest.mark.parametrize("name, content, message", SOLID_FAULTS, ids=[case[0] for case in SOLID_FAULTS])
def test_faulty_solid_files_are_refused_naming_the_file_and_the_first_bad_cell(tmp_path, name, content, message):
    path = tmp_path / name
    if isinstance(content, bytes):
        path.write_bytes(content)
    else:
        write_meshio(path, CUBE, [(kind, np.array(data)) for kind, data in content])
    with pytest.raises(ValueError) as error:
        load_mesh(path)
    assert str(error.value) == f"{path}: {message}"


def test_a_shape_is_a_triple_carrying_its_tetrahedra_through_replace_copies_and_pickles():
    points, edges, faces = CUBE.astype(np.float32), np.array([[0], [1]]), np.array([[0], [1], [2]])
    tetrahedra = np.transpose(CUBE_SPLITS[5])
    shape = Shape(points, edges, faces, tetrahedra)
    assert len(shape) == 3 and shape[2] is faces and tuple(shape) == (points, edges, faces)
    kept_by = (shape._replace(faces=faces[::-1]), copy.copy(shape), pickle.loads(pickle.dumps(shape)), as_shape(shape))
    for kept in kept_by:
        assert type(kept) is Shape
        np.testing.assert_array_equal(kept.tetrahedra, tetrahedra)
    assert shape._replace(tetrahedra=tetrahedra[:, :1]).tetrahedra.shape == (4, 1)
    with pytest.raises(AttributeError):
        shape.tetrahedra = tetrahedra
    assert Shape(points, edges, faces).tetrahedra.shape == (4, 0)
    np.testing.assert_array_equal(as_shape((points, edges, faces, tetrahedra)).tetrahedra, tetrahedra)


@pytest.mark.parametrize(
    "shape, message",
    [
        (
            (CUBE, None, None, np.array(CUBE_SPLITS[5])),
            "tetrahedra must be an integer array of shape (4, K), one column per tetrahedron, got int64 of shape "
            "(5, 4); tetrahedra one per row need transposing: pass tetrahedra.T",
        ),
        ((CUBE, None, None, [[0], [1], [2], [8]]), "tetrahedra index a point outside 0 .. 7"),
        (
            Shape(CUBE, np.empty((2, 0), np.int64), np.empty((3, 0), np.int64), [[0], [1], [2], [-1]]),
            "tetrahedra index a point outside 0 .. 7",
        ),
        (
            (CUBE, None, None, None, None),
            "a shape tuple is (points, edges), (points, edges, faces) or (points, edges, faces, tetrahedra), "
            "got 5 items",
        ),
    ],
    ids=["rows", "out of range", "out of range in a Shape", "five items"],
)
def test_tetrahedra_passed_as_a_shape_are_checked(shape, message):
    with pytest.raises(ValueError) as error:
        as_shape(shape)
    assert str(error.value) == message


def test_cells_are_told_apart_by_their_vertex_sets_whether_or_not_their_numbers_pack(rng):
    cells = rng.integers(0, 6, (300, 3))
    listed = 40
    first = {}
    for k, cell in enumerate(cells):
        first.setdefault(tuple(sorted(cell)), k)
    expected_listed = sorted(k for k in first.values() if k < listed)
    expected_others = [k for _, k in sorted(first.items()) if k >= listed]
    # Vertex numbers of 41 bits do not pack three to an integer: rows are compared instead.
    for offset in (0, 2**40):
        found_listed, found_others = kelvano_shapes.io._first_of_each(cells + offset, listed)
        assert found_listed.tolist() == expected_listed and found_others.tolist() == expected_others
