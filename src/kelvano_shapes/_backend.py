"""The one place where kelvano_shapes' Python modules call native transforms.

Every function takes all objects of a call at once (nodes stacked, `batch` naming each node's
object, edges and faces in the stacked numbering) and runs one native call on the worker pool.
"""
import kelvano

from kelvano_shapes._native import ect_edges_forward_parallel, ect_faces_forward_parallel, exact_ect_parallel


def smooth(heights, batch, edges, faces, lin, dim_size, scale):
    """Smoothed transform (object, threshold, direction) of points, graphs or meshes: the face
    transform when `faces` is given, the edge transform when `edges` is, else the point one."""
    if faces is not None:
        return ect_faces_forward_parallel(heights, batch, edges, faces, lin, dim_size, scale)
    if edges is not None:
        return ect_edges_forward_parallel(heights, batch, edges, lin, dim_size, scale)
    return kelvano.compute_ect_points_forward_parallel(heights, batch, lin, dim_size, scale)


def exact(heights, batch, edges, faces, lin, dim_size):
    """Exact Euler characteristic counts (object, threshold, direction) as int32."""
    return exact_ect_parallel(heights, lin, batch, edges, faces, dim_size)


def heights(points, directions):
    """Node heights `points @ directions` (N x P float32 times P x D float32)."""
    return kelvano.compute_node_heights(points, directions)


def thresholds(radius, resolution):
    """kelvano's float32 threshold grid from -radius to radius."""
    return kelvano.generate_lin(radius, resolution)


_GENERATORS = ("uniform", "multiview", "2d")


def directions(name, count, dim, seed):
    """A dim x count float32 array of unit directions from one of kelvano's generators."""
    if name == "uniform":
        return kelvano.generate_uniform_directions(count, dim, seed)
    if name == "multiview":
        return kelvano.generate_multiview_directions(count, dim)
    if name == "2d":
        if dim != 2:
            raise ValueError(f"'2d' directions are for shapes in the plane, but the shapes have {dim} coordinates")
        return kelvano.generate_2d_directions(count)
    raise ValueError(f"directions must be one of {', '.join(map(repr, _GENERATORS))} or an array, got {name!r}")
