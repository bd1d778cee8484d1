"""Euler Characteristic Transforms of point clouds, graphs and triangle meshes.

Type stubs of the native module `kelvano`, installed as the stub-only package `kelvano-stubs`:
type checkers do not read a stub that lies beside a single-file extension module, but they all
find `<module>-stubs/__init__.pyi`.
"""
from typing import SupportsFloat, SupportsIndex

import numpy as np
import numpy.typing as npt

__all__: list[str]

# Arrays must already have exactly this element type (nothing is cast); any strides are read.
_F32Array = npt.NDArray[np.float32]
_I64Array = npt.NDArray[np.int64]
# Counts and seeds: an int or anything with __index__ (NumPy integers), 0 .. 2**64 - 1.
_Count = SupportsIndex
# radius and scale: anything the interpreter turns into a float, rounded to float32.
_Real = SupportsFloat | SupportsIndex

def generate_uniform_directions(num_thetas: _Count, d: _Count, seed: _Count) -> _F32Array:
    """d x num_thetas random unit directions, a pure function of the three arguments."""

def generate_2d_directions(num_thetas: _Count) -> _F32Array:
    """2 x num_thetas evenly spaced directions in the plane, (sin, cos) per column."""

def generate_multiview_directions(num_thetas: _Count, d: _Count) -> _F32Array:
    """d x num_thetas evenly spaced directions in each coordinate plane of R^d."""

def generate_spherical_grid_directions(num_thetas: _Count, num_phis: _Count) -> _F32Array:
    """3 x (num_thetas * num_phis) longitude-latitude grid of directions on the unit sphere."""

def normalize_directions(v: _F32Array) -> _F32Array:
    """The columns of v scaled to unit length (columns of norm <= 1e-10 left unchanged)."""

def compute_ect_points_forward(
    nh: _F32Array, batch: _I64Array, lin: _F32Array, dim_size: _Count, scale: _Real = 50.0
) -> _F32Array:
    """Smoothed point transform, dim_size x len(lin) x D."""

def compute_ect_points_backward(
    nh: _F32Array, batch: _I64Array, lin: _F32Array, grad_output: _F32Array, scale: _Real = 50.0
) -> _F32Array:
    """Gradient of the point transform with respect to nh, N x D."""

def compute_ect_points_derivative_forward(
    nh: _F32Array, batch: _I64Array, lin: _F32Array, dim_size: _Count, scale: _Real = 100.0
) -> _F32Array:
    """Derivative transform (sums of the step's bumps), dim_size x len(lin) x D."""

def compute_ect_points_derivative_backward(
    nh: _F32Array, batch: _I64Array, lin: _F32Array, grad_output: _F32Array, scale: _Real = 100.0
) -> _F32Array:
    """Gradient of the derivative transform with respect to nh, N x D."""

def compute_ect_edges_forward(
    nh: _F32Array,
    batch: _I64Array,
    edge_index: _I64Array,
    lin: _F32Array,
    dim_size: _Count,
    scale: _Real = 50.0,
) -> _F32Array:
    """Smoothed graph transform (nodes minus edges), dim_size x len(lin) x D."""

def compute_ect_edges_backward(
    nh: _F32Array,
    batch: _I64Array,
    edge_index: _I64Array,
    lin: _F32Array,
    grad_output: _F32Array,
    scale: _Real = 50.0,
) -> _F32Array:
    """Gradient of the graph transform with respect to nh, N x D."""

def compute_ect_faces_forward(
    nh: _F32Array,
    batch: _I64Array,
    edge_index: _I64Array,
    face: _I64Array,
    lin: _F32Array,
    dim_size: _Count,
    scale: _Real = 50.0,
) -> _F32Array:
    """Smoothed mesh transform (nodes minus edges plus faces), dim_size x len(lin) x D."""

def compute_ect_faces_backward(
    nh: _F32Array,
    batch: _I64Array,
    edge_index: _I64Array,
    face: _I64Array,
    lin: _F32Array,
    grad_output: _F32Array,
    scale: _Real = 50.0,
) -> _F32Array:
    """Gradient of the mesh transform with respect to nh, N x D."""

def compute_ect_channels_forward(
    nh: _F32Array,
    batch: _I64Array,
    channels: _I64Array,
    lin: _F32Array,
    dim_size: _Count,
    max_channels: _Count,
    scale: _Real = 500.0,
) -> _F32Array:
    """Point transform per object and channel, dim_size x D x len(lin) x max_channels."""

def compute_ect_channels_backward(
    nh: _F32Array,
    batch: _I64Array,
    channels: _I64Array,
    lin: _F32Array,
    grad_output: _F32Array,
    scale: _Real = 500.0,
) -> _F32Array:
    """Gradient of the channel transform (grad_output is 4-D) with respect to nh, N x D."""

def compute_fast_ect(nh: _F32Array, resolution: _Count) -> _F32Array:
    """Hard-threshold counts over [-1, 1], resolution x D."""

def compute_fast_ect_batched(
    nh: _F32Array, batch: _I64Array, dim_size: _Count, resolution: _Count
) -> _F32Array:
    """Hard-threshold counts per object, dim_size x resolution x D."""

def compute_ect_points_forward_parallel(
    nh: _F32Array, batch: _I64Array, lin: _F32Array, dim_size: _Count, scale: _Real = 50.0
) -> _F32Array:
    """compute_ect_points_forward on all cores, with the same bits."""

def compute_ect_points_backward_parallel(
    nh: _F32Array, batch: _I64Array, lin: _F32Array, grad_output: _F32Array, scale: _Real = 50.0
) -> _F32Array:
    """compute_ect_points_backward on all cores, with the same bits."""

def compute_fast_ect_parallel(nh: _F32Array, resolution: _Count) -> _F32Array:
    """compute_fast_ect on all cores, with the same bits."""

def compute_fast_ect_batched_parallel(
    nh: _F32Array, batch: _I64Array, dim_size: _Count, resolution: _Count
) -> _F32Array:
    """compute_fast_ect_batched on all cores, with the same bits."""

def compute_ect_channels_forward_parallel(
    nh: _F32Array,
    batch: _I64Array,
    channels: _I64Array,
    lin: _F32Array,
    dim_size: _Count,
    max_channels: _Count,
    scale: _Real = 500.0,
) -> _F32Array:
    """compute_ect_channels_forward on all cores, with the same bits."""

def compute_node_heights_batch_parallel(x: _F32Array, v: _F32Array) -> _F32Array:
    """Heights of every cloud of a B x N x P stack along P x M directions, B x N x M."""

def compute_ect_batch_parallel(
    x: _F32Array, v: _F32Array, radius: _Real, resolution: _Count, scale: _Real = 50.0
) -> _F32Array:
    """Points to smoothed transforms for a B x N x P stack of clouds, B x resolution x M."""

def generate_lin(radius: _Real, resolution: _Count) -> _F32Array:
    """resolution evenly spaced float32 thresholds from -radius to radius."""

def compute_node_heights(x: _F32Array, v: _F32Array) -> _F32Array:
    """Node heights x @ v: N x P points, P x M directions, N x M result."""
