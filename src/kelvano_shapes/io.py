"""Shapes from files and from other libraries, in the layout kelvano's transforms take.

A `Shape` holds float32 points (one row per vertex) and int64 `edges` (2 x E) and `faces` (3 x F),
one column per simplex, exactly as `edge_index` and `face` are passed to kelvano's functions.
"""
import os
from typing import NamedTuple

import numpy as np

MESH_FORMATS = (".off", ".obj", ".ply", ".stl")


class Shape(NamedTuple):
    """A point cloud, graph or triangle mesh: `points` (V x P, float32), `edges` (2 x E, int64)
    and `faces` (3 x F, int64), the last two indexing rows of `points`."""

    points: np.ndarray
    edges: np.ndarray
    faces: np.ndarray


def edges_of_faces(faces):
    """The edges (2 x E, int64) of triangles given as a 3 x F array, each edge once, with the
    smaller vertex first, in ascending order."""
    faces = np.asarray(faces, dtype=np.int64)
    sides = np.concatenate([faces[[0, 1]], faces[[1, 2]], faces[[0, 2]]], axis=1)
    return np.unique(np.sort(sides, axis=0), axis=1)


def _simplices(name, value, corners, vertices):
    """`value` as a corners x K int64 array whose entries index the `vertices` points."""
    if value is None:
        return np.empty((corners, 0), np.int64)
    array = np.asarray(value)
    if array.size == 0:
        return np.empty((corners, 0), np.int64)
    if array.ndim != 2 or array.shape[0] != corners or not np.issubdtype(array.dtype, np.integer):
        raise ValueError(
            f"{name} must be an integer array of shape ({corners}, K), one column per {name[:-1]}, "
            f"got {array.dtype} of shape {array.shape}"
        )
    if array.min() < 0 or array.max() >= vertices:
        raise ValueError(f"{name} index a point outside 0 .. {vertices - 1}")
    return array.astype(np.int64, copy=False)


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
    """Any supported shape as a `Shape`: a point array (V x P), a tuple `(points, edges)` or
    `(points, edges, faces)` in kelvano's layout, a `Shape`, a `trimesh.Trimesh`, a `networkx`
    graph whose nodes carry `position`, or a `torch_geometric` `Data`."""
    if isinstance(obj, tuple):
        if not 1 <= len(obj) <= 3:
            raise ValueError(f"a shape tuple is (points, edges) or (points, edges, faces), got {len(obj)} items")
        points = _points(obj[0])
        parts = [*obj[1:], None, None]
        edges = _simplices("edges", parts[0], 2, len(points))
        return Shape(points, edges, _simplices("faces", parts[1], 3, len(points)))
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
    """Read a triangle mesh from an OFF, OBJ, PLY or STL file (through `trimesh`, the `mesh`
    extra) as a `Shape`: float32 vertices, the edges of the faces (each once) and the faces.

    STL stores every triangle's three corners on their own, so coincident corners are merged
    into one vertex first (exact equality); other formats keep their vertex list as written.
    Faces must be triangles: a file with polygons of more corners raises ValueError (kelvano's
    mesh transforms count triangles; triangulate such a mesh first), as does a file that cannot
    be read as its format or has no vertices. Every message names the file.
    """
    import trimesh

    path = os.fspath(path)
    suffix = os.path.splitext(path)[1].lower()
    if suffix not in MESH_FORMATS:
        raise ValueError(f"{path}: unknown mesh format {suffix!r}; load_mesh reads {', '.join(MESH_FORMATS)}")
    try:
        mesh = trimesh.load(path, file_type=suffix[1:], force="mesh", process=False)
    except FileNotFoundError:
        raise
    except Exception as error:
        raise ValueError(f"{path}: not a readable {suffix[1:].upper()} mesh ({error})") from error
    if len(mesh.vertices) == 0:
        raise ValueError(f"{path}: the file holds no vertices")
    sizes = _polygon_sizes(path, suffix, mesh)
    if sizes is not None and np.any(sizes != 3):
        other = np.unique(sizes[sizes != 3])
        raise ValueError(
            f"{path}: {np.count_nonzero(sizes != 3)} of {len(sizes)} faces are not triangles "
            f"(they have {', '.join(map(str, other))} corners); triangulate the mesh first"
        )
    points, faces = np.asarray(mesh.vertices), np.asarray(mesh.faces, dtype=np.int64)
    if suffix == ".stl":
        points, merged = np.unique(points, axis=0, return_inverse=True)
        faces = merged.reshape(-1)[faces]
    faces = faces.T
    return Shape(_points(points), edges_of_faces(faces), faces)


def _polygon_sizes(path, suffix, mesh):
    """The number of corners of each face as the file states it (trimesh splits polygons into
    triangles silently), or None for STL, which holds triangles only."""
    if suffix == ".ply":
        faces = mesh.metadata.get("_ply_raw", {}).get("face")
        if faces is None:
            return np.empty(0, np.int64)
        # Binary files and ASCII files of equal polygons give a record array (count "f0" and
        # corners "f1"); ASCII files of mixed polygons a dict of object arrays of corner lists.
        data = faces["data"]
        corners = next(iter(data.values())) if isinstance(data, dict) else data[data.dtype.names[0]]
        return np.array(corners["f0"] if corners.dtype.names else [len(c) for c in corners], np.int64)
    if suffix == ".obj":
        with open(path, encoding="utf-8", errors="replace") as text:
            return np.array([len(line.split()) - 1 for line in text if line.startswith("f ")], np.int64)
    if suffix == ".off":
        with open(path, encoding="utf-8", errors="replace") as text:
            lines = [line.split("#")[0].split() for line in text]
        lines = [words for words in lines if words]
        first = 1 if lines[0][0].upper().endswith("OFF") and len(lines[0]) == 1 else 0
        header = lines[first] if first else lines[0][1:]
        vertices, count = int(header[0]), int(header[1])
        start = first + 1 + vertices
        return np.array([int(words[0]) for words in lines[start : start + count]], np.int64)
    return None
