"""Shapes from files and from other libraries, in the layout kelvano's transforms take.

A `Shape` holds float32 points (one row per vertex) and int64 `edges` (2 x E) and `faces` (3 x F),
one column per simplex, exactly as `edge_index` and `face` are passed to kelvano's functions, and
`tetrahedra` (4 x T) for solid meshes.
"""
import os
import re
from typing import NamedTuple

import numpy as np

# The formats that meshio reads for load_mesh, by suffix: its reader module for each.
_MESHIO_FORMATS = {".msh": "gmsh", ".vtu": "vtu", ".mesh": "medit"}
MESH_FORMATS = (".off", ".obj", ".ply", ".stl", *_MESHIO_FORMATS)


# A Shape's cells of dimension 1, 2 and 3: their attribute, corners, name in messages, and
# meshio's cell type.
_CELL_KINDS = (
    ("edges", 2, "edge", "line"),
    ("faces", 3, "face", "triangle"),
    ("tetrahedra", 4, "tetrahedron", "tetra"),
)


class _Simplices(NamedTuple):
    points: np.ndarray
    edges: np.ndarray
    faces: np.ndarray


class Shape(_Simplices):
    """A point cloud, graph, triangle mesh or tetrahedral mesh: `points` (V x P, float32), `edges`
    (2 x E, int64), `faces` (3 x F, int64) and `tetrahedra` (4 x T, int64; 4 x 0 unless given),
    the last three indexing rows of `points`, one simplex per column.

    A Shape is the 3-tuple ``(points, edges, faces)``, so that ``points, edges, faces = shape``,
    ``shape[2]`` and ``len(shape) == 3`` hold for every shape, solid or not; `tetrahedra` is an
    attribute beside the tuple's items (as `os.stat_result` carries fields beyond its tuple), kept
    by ``_replace``, copies and pickling. The cells of a solid go to
    ``complex_ect`` as ``{1: shape.edges, 2: shape.faces, 3: shape.tetrahedra}``.

    >>> from kelvano_shapes import Shape
    >>> shape = Shape(np.zeros((4, 3), np.float32), np.empty((2, 0), np.int64), np.empty((3, 0), np.int64))
    >>> points, edges, faces = shape
    >>> shape.tetrahedra.shape
    (4, 0)
    >>> shape._replace(tetrahedra=np.array([[0], [1], [2], [3]])).tetrahedra.ravel()
    array([0, 1, 2, 3])
    """

    def __new__(cls, points, edges, faces, tetrahedra=None):
        shape = super().__new__(cls, points, edges, faces)
        shape.__dict__["tetrahedra"] = np.empty((4, 0), np.int64) if tetrahedra is None else tetrahedra
        return shape

    @property
    def tetrahedra(self):
        """The tetrahedra (4 x T, int64), one per column."""
        # Kept in the instance dictionary, which copies and pickles carry over by themselves; the
        # property makes it read-only like the tuple's items.
        return self.__dict__["tetrahedra"]

    @classmethod
    def _make(cls, iterable):
        return cls(*iterable)

    def _replace(self, **changes):
        return type(self)(**{**self._asdict(), "tetrahedra": self.tetrahedra, **changes})

    def __repr__(self):
        return f"{super().__repr__()[:-1]}, tetrahedra={self.tetrahedra!r})"


def edges_of_faces(faces):
    """The edges (2 x E, int64) of triangles given as a 3 x F integer array, each edge once, with
    the smaller vertex first, in ascending order (by the first vertex, then the second).

    >>> from kelvano_shapes import edges_of_faces
    >>> edges_of_faces(np.array([[0, 1], [1, 2], [2, 3]]))  # two triangles sharing the side 1-2
    array([[0, 0, 1, 1, 2],
           [1, 2, 2, 3, 3]])
    """
    faces = _columns("faces", faces, 3)
    if faces.shape[1] == 0:
        return np.empty((2, 0), np.int64)
    low, high = int(faces.min()), int(faces.max())
    if low < 0 or high >= 2**31:
        # The packing below needs indices in [0, 2**31); numbering the distinct indices first
        # brings any others there.
        values, ranks = np.unique(faces, return_inverse=True)
        return values[edges_of_faces(ranks.reshape(faces.shape))]
    # Each side is packed into one int64, low << shift | high, so that one in-place sort of
    # integers finds the distinct sides in ascending order (np.unique would sort a copy, which
    # for a large STL file would be the peak of load_mesh).
    shift = high.bit_length()
    keys = np.empty((3, faces.shape[1]), np.int64)
    for row, (a, b) in enumerate(((0, 1), (1, 2), (0, 2))):
        np.left_shift(np.minimum(faces[a], faces[b]), shift, out=keys[row])
        keys[row] |= np.maximum(faces[a], faces[b])
    keys = keys.reshape(-1)
    keys.sort()
    first = np.empty(len(keys), bool)
    first[0] = True
    np.not_equal(keys[1:], keys[:-1], out=first[1:])
    keys = keys[first]
    edges = np.empty((2, len(keys)), np.int64)
    np.right_shift(keys, shift, out=edges[0])
    np.bitwise_and(keys, (1 << shift) - 1, out=edges[1])
    return edges


def _columns(name, value, corners):
    """`value` as a corners x K int64 array (K may be 0)."""
    array = np.asarray(value)
    if array.size == 0:
        return np.empty((corners, 0), np.int64)
    if array.ndim != 2 or array.shape[0] != corners or not np.issubdtype(array.dtype, np.integer):
        simplex = _CELL_KINDS[corners - 2][2]
        rows = array.ndim == 2 and array.shape[1] == corners and array.shape[0] != corners
        hint = f"; {name} one per row need transposing: pass {name}.T" if rows else ""
        raise ValueError(
            f"{name} must be an integer array of shape ({corners}, K), one column per {simplex}, "
            f"got {array.dtype} of shape {array.shape}{hint}"
        )
    return array.astype(np.int64, copy=False)


def _simplices(name, value, corners, vertices):
    """`value` as a corners x K int64 array whose entries index the `vertices` points."""
    if value is None:
        return np.empty((corners, 0), np.int64)
    array = _columns(name, value, corners)
    if array.size and (array.min() < 0 or array.max() >= vertices):
        raise ValueError(f"{name} index a point outside 0 .. {vertices - 1}")
    return array


def _points(value):
    points = np.asarray(value, dtype=np.float32)
    if points.ndim != 2:
        raise ValueError(f"points must be a 2-D array (one row per point), got shape {points.shape}")
    return points


def from_trimesh(mesh):
    """The vertices, unique edges and faces of a `trimesh.Trimesh`."""
    faces = np.asarray(mesh.faces, dtype=np.int64).T
    return Shape(_points(mesh.vertices), edges_of_faces(faces), faces)


def from_networkx(graph, position="pos"):
    """The nodes of a `networkx` graph at their `position` attribute (each node must have one),
    in the graph's node order, and its edges. Faces are empty."""
    nodes = list(graph.nodes)
    index = {node: k for k, node in enumerate(nodes)}
    missing = [node for node in nodes if position not in graph.nodes[node]]
    if missing:
        raise ValueError(f"graph node {missing[0]!r} has no {position!r} attribute")
    points = [graph.nodes[node][position] for node in nodes]
    points = _points(np.reshape(points, (len(nodes), -1)))
    edges = np.array([[index[u] for u, _ in graph.edges], [index[v] for _, v in graph.edges]], np.int64)
    return Shape(points, edges.reshape(2, -1), np.empty((3, 0), np.int64))


def from_torch_geometric(data):
    """The `pos`, `edge_index` and `face` of a `torch_geometric.data.Data` (the last two may be
    missing)."""
    points = _points(data.pos.detach().cpu().numpy())

    def part(name, corners):
        value = getattr(data, name, None)
        return _simplices(name, None if value is None else value.detach().cpu().numpy(), corners, len(points))

    return Shape(points, part("edge_index", 2), part("face", 3))


def as_shape(obj, position="pos"):
    """Any supported shape as a `Shape`: a point array (V x P), a tuple `(points, edges)`,
    `(points, edges, faces)` or `(points, edges, faces, tetrahedra)` in kelvano's layout, a
    `Shape` (its tetrahedra kept), a `trimesh.Trimesh`, a `networkx` graph whose nodes carry
    `position`, or a `torch_geometric` `Data`."""
    if isinstance(obj, tuple):
        # A Shape's tetrahedra are checked with its other cells, as a 4-tuple's are.
        items = (*obj, obj.tetrahedra) if isinstance(obj, Shape) else obj
        if not 1 <= len(items) <= 4:
            raise ValueError(
                "a shape tuple is (points, edges), (points, edges, faces) or (points, edges, faces, tetrahedra), "
                f"got {len(items)} items"
            )
        points = _points(items[0])
        parts = [*items[1:], None, None, None]
        return Shape(
            points,
            *(_simplices(name, part, corners, len(points)) for (name, corners, _, _), part in zip(_CELL_KINDS, parts)),
        )
    kind = type(obj).__module__.split(".")[0]
    if kind == "trimesh":
        return from_trimesh(obj)
    if kind == "networkx":
        return from_networkx(obj, position)
    if kind == "torch_geometric":
        return from_torch_geometric(obj)
    if isinstance(obj, (str, bytes, os.PathLike)):
        raise TypeError(f"a shape cannot be a path ({obj!r}): load it with load_mesh first")
    return Shape(_points(obj), np.empty((2, 0), np.int64), np.empty((3, 0), np.int64))


def load_mesh(path):
    """Read a triangle mesh or a point cloud from an OFF, OBJ, PLY (ASCII or binary) or STL
    (ASCII or binary) file, or a tetrahedral or triangle mesh from a Gmsh (``.msh``), VTK
    unstructured grid (``.vtu``) or Medit (``.mesh``) file, as a `Shape`: float32 vertices, the
    edges (each once, as `edges_of_faces` gives them), the faces and the tetrahedra (4 x 0 for
    every format but the last three).

    Vertex order: OFF, OBJ, PLY and the solid formats keep their vertex list as written, used or
    not. STL stores each triangle's three corners on their own, so corners of equal float32
    coordinates become one vertex (0.0 and -0.0 count as equal), numbered in the order of their
    first appearance in the file: the first triangle's corners are vertices 0, 1, 2 unless two of
    them coincide.

    Solid formats are read through meshio (the ``shapes`` extra), from their ``line``,
    ``triangle`` and ``tetra`` cells (``vertex`` cells add nothing: every vertex is kept); any
    other cell type is refused. Each simplex is listed once, whatever the file repeats: the
    tetrahedra as written; the faces are the triangles the file lists, as written, then the other
    triangles of the tetrahedra, corners ascending, in ascending order; the edges are those of
    every face together with the lines the file lists. So ``{1: edges, 2: faces, 3: tetrahedra}``
    is the whole complex, whose Euler characteristic is ``V - E + F - T``.

    Validation: every face must be a triangle of three distinct vertices that the file has, with
    vertices numbered as the format numbers them (OFF, PLY and VTU from 0; OBJ from 1, a negative
    number counting back from the last vertex written before the face; Medit from 1; Gmsh by the
    node numbers, which meshio resolves), and so must every tetrahedron (four distinct vertices)
    and listed edge. Otherwise ValueError names the file and the first cell at fault (counting
    each kind of cell from 0, across the file's blocks): kelvano's mesh transforms count
    triangles, so triangulate polygons first. A file with vertices and no cells gives a point
    cloud (no edges, no faces); a file with no vertices, one that is cut short (fewer vertices or
    faces than its header announces, a binary STL whose triangle count disagrees with its size,
    an ASCII STL without its last ``endsolid``) or one that cannot be read as its format raises
    ValueError naming the file. A missing path or a directory raises the FileNotFoundError or
    IsADirectoryError of `open`.
    """
    path = os.fspath(path)
    name = os.fsdecode(path)
    # Opened first, whichever reader follows, so that a missing path fails as open does.
    with open(path, "rb") as file:
        suffix = os.path.splitext(name)[1].lower()
        if suffix not in MESH_FORMATS:
            raise ValueError(f"{name}: unknown mesh format {suffix!r}; load_mesh reads {', '.join(MESH_FORMATS)}")
        try:
            if suffix in _MESHIO_FORMATS:
                points, cells = _read_with_meshio(path, suffix)
            else:
                reader = {".off": _read_off, ".obj": _read_obj, ".ply": _read_ply, ".stl": _read_stl}[suffix]
                points, faces = reader(file)
                cells = {"faces": faces}
        except _MeshFault as fault:
            raise ValueError(f"{name}: {fault}") from None
        except (ValueError, LookupError, OverflowError) as error:
            # meshio's ReadError may carry no message.
            why = f" ({error})" if str(error) else ""
            raise ValueError(f"{name}: not a readable {suffix[1:].upper()} mesh{why}") from error
    if len(points) == 0:
        raise ValueError(f"{name}: the file holds no vertices")
    if "tetrahedra" not in cells:
        faces = cells["faces"].T
        return Shape(points, edges_of_faces(faces), faces)
    return _solid(points, **cells)


def _solid(points, edges, faces, tetrahedra):
    """The Shape of the cells a solid file lists (each K x corners, as written), every simplex
    once: faces listed first, then those of the tetrahedra, and edges of both with those listed."""
    tetrahedra = tetrahedra[_first_of_each(tetrahedra)[0]]
    sides = tetrahedra[:, [[1, 2, 3], [0, 2, 3], [0, 1, 3], [0, 1, 2]]].reshape(-1, 3)
    listed, derived = _first_of_each(np.concatenate([faces, sides]), len(faces))
    faces = np.concatenate([faces[listed], np.sort(sides[derived - len(faces)], axis=1)]).T
    ends = np.concatenate([edges, edges_of_faces(faces).T])
    edges = np.sort(ends[_first_of_each(ends, 0)[1]], axis=1).T
    return Shape(points, edges.reshape(2, -1), faces.reshape(3, -1), tetrahedra.T.reshape(4, -1))


def _first_of_each(cells, split=None):
    """The rows of `cells` (K x corners) that are the first of their vertex set: those below
    `split` in ascending order (the default: every row), and the others in ascending order of
    their sorted corners."""
    if not len(cells):
        return np.empty(0, np.intp), np.empty(0, np.intp)
    corners = np.sort(cells, axis=1)
    bits = int(corners[:, -1].max()).bit_length()
    if bits * corners.shape[1] < 64:
        # Sorted corners packed into one integer each, in their order: np.unique of integers is
        # several times faster than of rows.
        keys = corners[:, 0].copy()
        for column in corners.T[1:]:
            keys <<= bits
            keys |= column
        _, first = np.unique(keys, return_index=True)
    else:
        _, first = np.unique(corners, axis=0, return_index=True)
    split = len(cells) if split is None else split
    return np.sort(first[first < split]), first[first >= split]


def _read_with_meshio(path, suffix):
    """The points and the line, triangle and tetra cells (each K x corners, as written) of a
    file that meshio reads, checked."""
    meshio = _library("meshio", f"load_mesh reads {suffix} files through meshio")
    try:
        # The format's own reader: meshio.read ends the process on a file it cannot read.
        mesh = getattr(meshio, _MESHIO_FORMATS[suffix]).read(path)
    except meshio.ReadError as error:
        raise ValueError(str(error)) from error
    blocks = {cell_type: [] for *_, cell_type in _CELL_KINDS}
    for block in mesh.cells:
        if block.type not in blocks and block.type != "vertex":
            raise _MeshFault(
                f"the file holds {block.type} cells; load_mesh reads vertex, line, triangle and tetra cells"
            )
        blocks.get(block.type, []).append(np.asarray(block.data, np.int64))
    points = _points(mesh.points)
    # Medit numbers vertices from 1 (meshio subtracts it); the others as meshio gives them.
    first = 1 if suffix == ".mesh" else 0
    cells = {}
    for name, corners, kind, cell_type in _CELL_KINDS:
        data = blocks[cell_type]
        written = np.concatenate(data) if data else np.empty((0, corners), np.int64)
        cells[name] = _checked_cells(
            kind,
            written,
            len(points),
            lambda k, written=written: " ".join(map(str, written[k] + first)),
            lambda k: f"{first} .. {len(points) - 1 + first}",
        )
    return points, cells


def _library(module, reason):
    """The module, imported when a file first needs it, so that kelvano_shapes imports without
    it; `reason` says what needs it."""
    import importlib

    try:
        return importlib.import_module(module)
    except ImportError as error:
        raise ImportError(
            f"{reason}, which is not installed; the shapes extra installs it: pip install 'kelvano[shapes]'"
        ) from error


# The files are parsed here rather than through a mesh library because such libraries mend what
# they read (trimesh drops the OBJ vertices no face uses, passes PLY indices through unchecked and
# turns a point cloud into an empty mesh), and a faulty file must be refused naming the face at
# fault. The text formats are read line by line, binary PLY and STL as NumPy records.


class _MeshFault(Exception):
    """What is wrong with a mesh file; load_mesh prefixes the file's name."""


def _triangles(sizes):
    """Refuses the first face whose corner count (`sizes`, one per face) is not 3."""
    sizes = np.asarray(sizes, np.int64)
    other = np.flatnonzero(sizes != 3)
    if len(other):
        raise _MeshFault(f"face {other[0]} has {sizes[other[0]]} corners: triangulate the mesh first")


def _checked_cells(kind, cells, vertices, written, numbering):
    """`cells` (K x corners int64) when every cell names distinct vertices of 0 .. vertices - 1;
    otherwise a fault naming the first `kind` of cell that does not, by `written(k)` (cell k's
    corners as the file gives them) and, for a corner out of range, `numbering(k)` (the vertex
    numbers the file may use there)."""
    outside = np.zeros(len(cells), bool)
    if len(cells) and (cells.min() < 0 or cells.max() >= vertices):
        outside = ((cells < 0) | (cells >= vertices)).any(axis=1)
    # Pairs of columns rather than a sorted copy: on a large STL file this is at the peak.
    repeated = np.zeros(len(cells), bool)
    for a in range(cells.shape[1]):
        for b in range(a + 1, cells.shape[1]):
            repeated |= cells[:, a] == cells[:, b]
    bad = np.flatnonzero(outside | repeated)
    if len(bad):
        k = bad[0]
        fault = f"refers to a vertex outside {numbering(k)}" if outside[k] else "repeats a corner"
        raise _MeshFault(f"{kind} {k} ({written(k)}) {fault}")
    return cells


def _coordinates(rows):
    """float32 points from rows of words whose first three are x, y and z."""
    short = next((k for k, words in enumerate(rows) if len(words) < 3), None)
    if short is not None:
        raise _MeshFault(f"vertex {short} has fewer than 3 coordinates")
    return np.array([words[:3] for words in rows], np.float64).astype(np.float32).reshape(-1, 3)


def _zero_based(faces, vertices):
    """Faces of a format that numbers vertices from 0 (OFF, PLY), checked."""
    return _checked_cells(
        "face", faces, vertices, lambda k: " ".join(map(str, faces[k])), lambda k: f"0 .. {vertices - 1}"
    )


def _text_lines(file):
    """The file's lines, split into words, without comments or blank lines; bytes that are not
    UTF-8 (in comments, say) are replaced rather than refused."""
    lines = (line.split("#", 1)[0].split() for line in file.read().decode(errors="replace").splitlines())
    return [words for words in lines if words]


# Header keywords of the OFF variants whose vertex lines start with x y z.
_OFF_KEYWORD = re.compile(r"(ST)?C?N?OFF")


def _read_off(file):
    lines = _text_lines(file)
    if not lines or not _OFF_KEYWORD.fullmatch(lines[0][0]):
        raise _MeshFault("not an OFF file: it does not start with OFF")
    # The counts may follow the keyword on its line or stand on the next one.
    if len(lines[0]) > 1:
        counts, start = lines[0][1:], 1
    else:
        counts, start = (lines[1] if len(lines) > 1 else []), 2
    if len(counts) < 2:
        raise _MeshFault("the header gives no vertex and face counts")
    vertices, faces = int(counts[0]), int(counts[1])
    rows = lines[start : start + vertices + faces]
    if len(rows) < vertices + faces:
        raise _MeshFault(
            f"the header announces {vertices + faces} lines of vertices and faces, but the file has {len(rows)}"
        )
    points = _coordinates(rows[:vertices])
    rows = rows[vertices:]
    _triangles([int(words[0]) for words in rows])
    short = next((k for k, words in enumerate(rows) if len(words) < 4), None)
    if short is not None:
        raise _MeshFault(f"face {short} ends before its 3 corners")
    return points, _zero_based(np.array([words[1:4] for words in rows], np.int64).reshape(-1, 3), vertices)


def _read_obj(file):
    # A backslash at the end of a line continues it on the next.
    text = file.read().decode(errors="replace").replace("\\\n", " ")
    coordinates, corners, before = [], [], []
    for line in text.splitlines():
        words = line.split("#", 1)[0].split()
        if words[:1] == ["v"]:
            coordinates.append(words[1:])
        elif words[:1] == ["f"]:
            # A corner is v, v/vt, v//vn or v/vt/vn; only v is a vertex number.
            corners.append([word.split("/", 1)[0] for word in words[1:]])
            before.append(len(coordinates))
    points = _coordinates(coordinates)
    _triangles([len(corner) for corner in corners])
    written = np.array(corners, np.int64).reshape(-1, 3)
    before = np.array(before, np.int64)[:, None]
    # OBJ numbers vertices from 1, and -1 is the last vertex written before the face; 0 names
    # no vertex, so it becomes -1, which the check refuses.
    faces = np.where(written > 0, written - 1, np.where(written < 0, written + before, -1))

    def numbering(k):
        back = f" (or -{before[k, 0]} .. -1 counting back from the face)" if before[k, 0] else ""
        return f"1 .. {len(points)}{back}"

    return points, _checked_cells("face", faces, len(points), lambda k: " ".join(map(str, written[k])), numbering)


_PLY_TYPES = {
    **dict.fromkeys(("char", "int8"), "i1"),
    **dict.fromkeys(("uchar", "uint8"), "u1"),
    **dict.fromkeys(("short", "int16"), "i2"),
    **dict.fromkeys(("ushort", "uint16"), "u2"),
    **dict.fromkeys(("int", "int32"), "i4"),
    **dict.fromkeys(("uint", "uint32"), "u4"),
    **dict.fromkeys(("float", "float32"), "f4"),
    **dict.fromkeys(("double", "float64"), "f8"),
}
_PLY_BYTE_ORDERS = {"ascii": "=", "binary_little_endian": "<", "binary_big_endian": ">"}
_PLY_FACE_LISTS = ("vertex_indices", "vertex_index")


def _read_ply(file):
    """The vertex element's x, y, z and the face element's list of vertex indices (named
    vertex_indices or vertex_index, or the face element's only list); other elements and
    properties are skipped."""
    if file.readline().rstrip() != b"ply":
        raise _MeshFault("not a PLY file: it does not start with ply")
    encoding, elements = None, []
    for line in iter(file.readline, b""):
        words = line.decode(errors="replace").split()
        if words[:1] == ["end_header"]:
            break
        if words[:1] == ["format"]:
            encoding = words[1]
        elif words[:1] == ["element"]:
            elements.append((words[1], int(words[2]), []))
        elif words[:1] == ["property"] and elements:
            # A property is (name, item type, count type); a scalar has no count type.
            if words[1] == "list":
                elements[-1][2].append((words[4], _ply_type(words[3]), _ply_type(words[2])))
            else:
                elements[-1][2].append((words[2], _ply_type(words[1]), None))
    else:
        raise _MeshFault("the PLY header has no end_header line")
    if encoding not in _PLY_BYTE_ORDERS:
        raise _MeshFault(f"unknown PLY format {encoding!r}")
    read = _ply_ascii_elements if encoding == "ascii" else _ply_binary_elements
    tables = read(file, elements, _PLY_BYTE_ORDERS[encoding])
    vertex = tables.get("vertex")
    if vertex is None:
        return np.empty((0, 3), np.float32), np.empty((0, 3), np.int64)
    missing = [axis for axis in "xyz" if axis not in vertex]
    if missing:
        raise _MeshFault(f"the vertex element has no {missing[0]} property")
    points = np.column_stack([vertex[axis] for axis in "xyz"]).astype(np.float32)
    faces = tables.get("face", {}).get("corners", np.empty((0, 3), np.int64))
    return points, _zero_based(faces.astype(np.int64), len(points))


def _ply_type(word):
    if word not in _PLY_TYPES:
        raise _MeshFault(f"unknown PLY property type {word!r}")
    return np.dtype(_PLY_TYPES[word])


def _ply_face_list(properties):
    lists = [name for name, _, count in properties if count is not None]
    if not lists:
        raise _MeshFault("the face element has no list of vertex indices")
    return next((name for name in lists if name in _PLY_FACE_LISTS), lists[0])


def _ply_ascii_elements(file, elements, _):
    """{"vertex": {property: values}, "face": {"corners": F x 3}} from ASCII data: one line per
    element, the properties in header order, a list as its count then its items."""
    lines = [line for line in file.read().decode(errors="replace").splitlines() if line.strip()]
    tables, start = {}, 0
    for name, count, properties in elements:
        if name not in ("vertex", "face"):
            start += count
            continue
        rows = [line.split() for line in lines[start : start + count]]
        if len(rows) < count:
            raise _MeshFault(f"the header announces {count} {name} lines, but the file ends after {len(rows)}")
        start += count
        if name == "vertex":
            if any(length is not None for _, _, length in properties):
                raise _MeshFault("the vertex element has a list property, which load_mesh does not read")
            if any(len(words) != len(properties) for words in rows):
                raise _MeshFault(f"a vertex line does not hold the {len(properties)} values the header lists")
            values = np.array(rows, np.float64).reshape(count, len(properties))
            tables[name] = {prop: values[:, j] for j, (prop, _, _) in enumerate(properties)}
        else:
            index_list = _ply_face_list(properties)
            sizes, corners = [], []
            for k, words in enumerate(rows):
                at = 0
                for prop, _, length in properties:
                    items = 0 if length is None else int(words[at])
                    if prop == index_list:
                        sizes.append(items)
                        corners.append(words[at + 1 : at + 1 + items])
                    at += 1 + items
                if at != len(words):
                    raise _MeshFault(f"face {k}'s line does not hold the values the header lists")
            _triangles(sizes)
            tables[name] = {"corners": np.array(corners, np.int64).reshape(-1, 3)}
    return tables


def _ply_binary_elements(file, elements, order):
    """{"vertex": {property: values}, "face": {"corners": F x 3}} from binary data. Each list is
    read as long as in the element's first record (a face list must hold 3 corners anyway); the
    counts are then checked, and up to the first record whose count differs every record was read
    where it is, so that count is the file's own."""
    data = file.read()
    tables, offset = {}, 0
    for name, count, properties in elements:
        if {"vertex", "face"} <= tables.keys():
            break
        record = _ply_record(data if count else b"", offset, properties, order)
        end = offset + count * record.itemsize
        if end > len(data):
            raise _MeshFault(f"the file ends inside its {name} data: the header announces {count} of them")
        records = np.frombuffer(data, record, count, offset)
        offset = end
        index_list = _ply_face_list(properties) if name == "face" else None
        for prop, item, length in properties:
            if prop == index_list:
                _triangles(records[prop + " count"])
                if item.kind not in "iu":
                    raise _MeshFault(f"the face element's {prop} are {item.name}, not vertex numbers")
            elif length is not None and np.any(records[prop + " count"] != records[prop].shape[1]):
                raise _MeshFault(f"the {name} element's {prop} lists differ in length, which load_mesh cannot read")
        if name == "face":
            tables[name] = {"corners": records[index_list].reshape(-1, 3)}
        elif name == "vertex":
            tables[name] = {prop: records[prop] for prop, _, length in properties if length is None}
    return tables


def _ply_record(data, at, properties, order):
    """The dtype of an element's binary records, each list as long as in the record at `at` (or
    empty where the data ends first)."""
    fields = []
    for prop, item, length in properties:
        item = item.newbyteorder(order)
        if length is None:
            fields.append((prop, item))
            at += item.itemsize
            continue
        length = length.newbyteorder(order)
        items = int(np.frombuffer(data, length, 1, at)[0]) if at + length.itemsize <= len(data) else 0
        fields += [(prop + " count", length), (prop, item, (items,))]
        at += length.itemsize + items * item.itemsize
    return np.dtype(fields)


# A binary STL: an 80-byte header, the number of triangles (uint32), then per triangle its
# normal, its three corners and two bytes of attributes.
_STL_HEADER = 84
_STL_RECORD = np.dtype([("normal", "<f4", 3), ("corners", "<f4", (3, 3)), ("attribute", "<u2")])
# Triangles read at a time: the reading holds the corners and this much more.
_STL_BLOCK = 1 << 16
_ASCII_STL_FACET = re.compile(
    rb"\bfacet\s+normal\s+\S+\s+\S+\s+\S+\s+outer\s+loop"
    + rb"\s+vertex\s+(\S+)\s+(\S+)\s+(\S+)" * 3
    + rb"\s+endloop\s+endfacet",
    re.IGNORECASE,
)


def _read_stl(file):
    corners = _stl_corners(file)
    if not len(corners):
        return corners, np.empty((0, 3), np.int64)
    # Merging needs the corners until the groups are known; they are released (this is their only
    # reference) before the faces are numbered, since at that point of a large file the corners
    # and the numbering together would be the peak.
    order, runs = _group_corners(corners)
    # The groups in the order of their first corners, by one sort of first << 32 | group (an
    # argsort is several times slower); both are below 2**32, as the corners are.
    appearance = order[runs].astype(np.uint64) << np.uint64(32)
    appearance |= np.arange(len(runs), dtype=np.uint64)
    appearance.sort()
    points = corners[(appearance >> np.uint64(32)).astype(np.intp)]
    del corners
    number = np.empty(len(runs), np.int64)
    number[(appearance & np.uint64(0xFFFFFFFF)).astype(np.intp)] = np.arange(len(runs))
    del appearance
    vertex = np.empty(len(order), np.int64)
    # Repeated in the smallest type that holds the numbers: that array is made beside order
    # and vertex, at the peak of a large file.
    vertex[order] = np.repeat(number.astype(np.min_scalar_type(len(runs))), np.diff(runs, append=len(order)))
    del order, runs, number
    faces = vertex.reshape(-1, 3)

    def written(k):
        return ", ".join(" ".join(map(str, points[v])) for v in faces[k])

    return points, _checked_cells("face", faces, len(points), written, None)


def _stl_corners(file):
    """The corners of an ASCII or binary STL file, three rows per triangle. A file is binary when
    its size is what its triangle count makes, as many binary files also start with "solid"."""
    size = os.fstat(file.fileno()).st_size
    head = file.read(_STL_HEADER)
    count = int.from_bytes(head[80:], "little") if len(head) == _STL_HEADER else None
    if count is not None and size == _STL_HEADER + count * _STL_RECORD.itemsize:
        if 3 * count > 2**32:
            raise _MeshFault(f"the binary STL holds {count} triangles; load_mesh reads at most {2**32 // 3}")
        corners = np.empty((3 * count, 3), np.float32)
        block = np.empty(_STL_BLOCK, _STL_RECORD)
        for start in range(0, count, _STL_BLOCK):
            records = block[: min(_STL_BLOCK, count - start)]
            if file.readinto(records.view(np.uint8)) != records.nbytes:
                raise _MeshFault("the file shrank while it was read")
            corners[3 * start : 3 * (start + len(records))] = records["corners"].reshape(-1, 3)
        return corners
    # ASCII files start with "solid"; in binary data a zero or non-ASCII byte comes early.
    head += file.read(1024)
    if head.lstrip().lower().startswith(b"solid") and head.isascii() and b"\0" not in head:
        return _ascii_stl_corners(head + file.read())
    if count is None:
        raise _MeshFault(f"the file has {size} bytes: too short for a binary STL, and not an ASCII STL")
    raise _MeshFault(
        f"the binary STL header's triangle count, {count}, makes "
        f"{_STL_HEADER + count * _STL_RECORD.itemsize} bytes, but the file has {size}"
    )


def _ascii_stl_corners(text):
    facets = list(_ASCII_STL_FACET.finditer(text))
    starts = [keyword.start() for keyword in re.finditer(rb"\bfacet\b", text, re.IGNORECASE)]
    if len(facets) < len(starts):
        # Every facet before the first broken one matches where it starts; that one does not.
        k = next((k for k, facet in enumerate(facets) if facet.start() != starts[k]), len(facets))
        raise _MeshFault(f"ASCII STL facet {k} is cut short or malformed")
    if not re.search(rb"(^|\s)endsolid\b[^\n]*\s*\Z", text, re.IGNORECASE):
        raise _MeshFault("the ASCII STL does not end with endsolid: the file is cut short")
    values = np.array([facet.groups() for facet in facets], np.bytes_).reshape(-1, 9)
    return values.astype(np.float64).astype(np.float32).reshape(-1, 3)


# Corners compared, gathered or keyed at a time: the merge's working memory beyond its arrays.
_CORNER_BLOCK = 1 << 20


def _group_corners(corners):
    """(order, runs): `order` lists the corners (C x 3 float32) so that equal ones are adjacent,
    each group in ascending corner index, and `runs` holds the positions in `order` where a
    group starts. -0.0 is made 0.0 in `corners` so that the two zeros group together.

    Sorting the 12-byte corners themselves (np.unique with axis=0, or a lexsort) is an order of
    magnitude slower than NumPy's sort of 64-bit integers, and argsort is several times slower
    than sort. So each corner's key is a hash of its bits in the high bits and its index in the
    low ones, and one in-place sort of the keys gives the groups, each in index order. Equal hashes
    of different corners are then found by comparing each corner with its predecessor, and those
    few groups are sorted by the coordinates themselves.
    """
    corners += np.float32(0)
    bits = corners.view(np.uint32)
    count = len(bits)
    shift = np.uint64(max(count - 1, 1).bit_length())
    keys = np.empty(count, np.uint64)
    for start in range(0, count, _CORNER_BLOCK):
        block = _corner_hash(bits[start : start + _CORNER_BLOCK]) >> shift << shift
        block |= np.arange(start, start + len(block), dtype=np.uint64)
        keys[start : start + len(block)] = block
    keys.sort()
    same_hash = np.empty(count - 1, bool)
    for start in range(0, count - 1, _CORNER_BLOCK):
        block = keys[start : start + _CORNER_BLOCK + 1] >> shift
        np.equal(block[1:], block[:-1], out=same_hash[start : start + _CORNER_BLOCK])
    keys &= (np.uint64(1) << shift) - np.uint64(1)
    order = keys.view(np.int64)
    same = np.empty(count - 1, bool)
    for start in range(0, count - 1, _CORNER_BLOCK):
        rows = np.take(bits, order[start : start + _CORNER_BLOCK + 1], axis=0)
        same[start : start + _CORNER_BLOCK] = _equal_neighbours(rows)
    clashes = np.flatnonzero(same_hash & ~same)
    if len(clashes):
        _sort_clashing_groups(bits, order, same_hash, clashes, same)
    del same_hash
    return order, np.flatnonzero(np.concatenate(([True], ~same)))


def _corner_hash(bits):
    """64 mixed bits of each row of three uint32 (a multiply-xorshift finaliser). A poor hash
    would cost time in clashing groups, never a wrong merge."""
    key = bits[:, 0].astype(np.uint64) << np.uint64(32)
    key |= bits[:, 1]
    key ^= bits[:, 2].astype(np.uint64) * np.uint64(0x9E3779B97F4A7C15)
    key ^= key >> np.uint64(33)
    key *= np.uint64(0xFF51AFD7ED558CCD)
    key ^= key >> np.uint64(33)
    return key


def _equal_neighbours(rows):
    """Whether each row of three uint32 equals the one before it."""
    return (rows[1:, 0] == rows[:-1, 0]) & (rows[1:, 1] == rows[:-1, 1]) & (rows[1:, 2] == rows[:-1, 2])


def _sort_clashing_groups(bits, order, same_hash, clashes, same):
    """Sorts the hash groups that hold different corners by coordinates (then index) in
    `order`, and updates `same` there."""
    starts = np.flatnonzero(np.concatenate(([True], ~same_hash)))
    groups = np.unique(np.searchsorted(starts, clashes + 1, side="right") - 1)
    lengths = np.diff(starts, append=len(order))[groups]
    label = np.repeat(np.arange(len(groups)), lengths)
    positions = np.arange(len(label)) + np.repeat(starts[groups] - (np.cumsum(lengths) - lengths), lengths)
    members = order[positions]
    rows = bits[members]
    resorted = np.lexsort((members, rows[:, 2], rows[:, 1], rows[:, 0], label))
    order[positions] = members[resorted]
    # Neighbours across two groups differ (their hashes do), as `same` has them already.
    same[positions[1:] - 1] = _equal_neighbours(rows[resorted])
