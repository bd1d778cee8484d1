"""Exact Euler characteristic transforms of graphs and meshes, and smoothed mesh transforms on
all cores, as a companion to `kelvano`.

Every function takes NumPy arrays of exactly the stated dtype (nothing is cast), copies them,
checks them (a wrong argument raises TypeError or ValueError naming it, before any work), and
then computes with the interpreter lock released, so other Python threads run meanwhile.
"""
from kelvano_shapes._native import (
    ect_edges_backward_parallel,
    ect_edges_forward_parallel,
    ect_faces_backward_parallel,
    ect_faces_forward_parallel,
    exact_ect,
    exact_ect_parallel,
)

__all__ = [
    "exact_ect",
    "exact_ect_parallel",
    "ect_edges_forward_parallel",
    "ect_edges_backward_parallel",
    "ect_faces_forward_parallel",
    "ect_faces_backward_parallel",
]
