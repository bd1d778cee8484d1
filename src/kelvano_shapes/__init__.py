"""Shape datasets to Euler characteristic transforms: a scikit-learn vectorizer, mesh and graph
loading, the SECT, distances between transforms and plots, over kelvano's native transforms.

The vectorizer needs scikit-learn, distances SciPy, `load_mesh` trimesh and `kelvano_shapes.plot`
matplotlib (the `shapes` extra installs them all); each is imported when first used.
"""
import importlib

_LAZY = {
    "ECTVectorizer": "kelvano_shapes.vectorizer",
    "Shape": "kelvano_shapes.io",
    "as_shape": "kelvano_shapes.io",
    "edges_of_faces": "kelvano_shapes.io",
    "from_networkx": "kelvano_shapes.io",
    "from_torch_geometric": "kelvano_shapes.io",
    "from_trimesh": "kelvano_shapes.io",
    "load_mesh": "kelvano_shapes.io",
    "sect": "kelvano_shapes.transforms",
    "ect_distances": "kelvano_shapes.distances",
}

__all__ = sorted(_LAZY)


def __getattr__(name):
    if name not in _LAZY:
        raise AttributeError(f"module 'kelvano_shapes' has no attribute {name!r}")
    return getattr(importlib.import_module(_LAZY[name]), name)
