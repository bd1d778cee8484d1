"""Exact Euler characteristic transforms of graphs, meshes, images, voxel volumes and complexes of
any cells up to tetrahedra and cubes, smoothed mesh transforms on all cores, and the tools that turn
shape datasets into transforms: a scikit-learn vectorizer, mesh and graph loading, the SECT,
distances between transforms and plots.

Every native function takes NumPy arrays of exactly the stated dtype (nothing is cast), copies
them, checks them (a wrong argument raises TypeError or ValueError naming it, before any work),
and then computes with the interpreter lock released, so other Python threads run meanwhile.

The vectorizer needs scikit-learn, distances SciPy and `kelvano_shapes.plot` matplotlib (the
`shapes` extra installs them all); each is imported when first used. `load_mesh` reads OFF, OBJ,
PLY and STL with NumPy alone, and tetrahedral meshes through meshio; `load_image` and
`load_volume` read images and volumes through Pillow, tifffile and nibabel.
"""
from importlib import import_module as _import_module
from importlib import metadata as _metadata

from kelvano_shapes._native import (
    ect_edges_backward_parallel,
    ect_edges_forward_parallel,
    ect_faces_backward_parallel,
    ect_faces_forward_parallel,
    exact_ect,
    exact_ect_parallel,
)

# The distribution's version, whose one home is pyproject.toml. kelvano_shapes carries it, not
# kelvano: the native module's namespace holds its functions and nothing else.
__version__ = _metadata.version("kelvano")

_LAZY = {
    "ECTVectorizer": "kelvano_shapes.vectorizer",
    "OutOfRangeWarning": "kelvano_shapes.vectorizer",
    "Shape": "kelvano_shapes.io",
    "as_shape": "kelvano_shapes.io",
    "edges_of_faces": "kelvano_shapes.io",
    "from_networkx": "kelvano_shapes.io",
    "from_torch_geometric": "kelvano_shapes.io",
    "from_trimesh": "kelvano_shapes.io",
    "load_mesh": "kelvano_shapes.io",
    "Image": "kelvano_shapes.image_io",
    "load_image": "kelvano_shapes.image_io",
    "load_volume": "kelvano_shapes.image_io",
    "sect": "kelvano_shapes.transforms",
    "counting_thresholds": "kelvano_shapes.transforms",
    "ect_distances": "kelvano_shapes.distances",
    **dict.fromkeys(
        ["cubical_coordinates", "cubical_ect", "cubical_ect_parallel", "image_ecc", "image_ecc_parallel",
         "complex_ect", "complex_ect_parallel", "cubical_ect_forward", "cubical_ect_forward_parallel",
         "cubical_ect_backward", "cubical_ect_backward_parallel", "complex_ect_forward", "complex_ect_forward_parallel",
         "complex_ect_backward", "complex_ect_backward_parallel"],
        "kelvano_shapes.complexes",
    ),
}

__all__ = [
    "exact_ect",
    "exact_ect_parallel",
    "ect_edges_forward_parallel",
    "ect_edges_backward_parallel",
    "ect_faces_forward_parallel",
    "ect_faces_backward_parallel",
    *sorted(_LAZY),
]


def __getattr__(name):
    if name not in _LAZY:
        raise AttributeError(f"module 'kelvano_shapes' has no attribute {name!r}")
    return getattr(_import_module(_LAZY[name]), name)
