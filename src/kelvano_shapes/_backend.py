"""The one place where kelvano_shapes' and kelvano_torch's Python code calls native transforms and
generators; it re-exports the defaults they share (whose home is `_defaults`).

Every transform takes all objects of a call at once (nodes stacked, `batch` naming each node's
object, edges and faces in the stacked numbering; images of one shape stacked) and runs one native
call on the worker pool.
"""
import kelvano

from kelvano_shapes._defaults import DEFAULT_CHANNEL_SCALE, DEFAULT_SCALE, DIRECTION_KINDS  # noqa: F401
from kelvano_shapes._native import ect_edges_forward_parallel, ect_faces_forward_parallel, exact_ect_parallel
from kelvano_shapes.complexes import (
    _cubical_features_parallel,
    complex_ect_forward_parallel,
    complex_ect_parallel,
    cubical_ect_forward_parallel,
    cubical_ect_parallel,
    image_ecc_parallel,
)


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


def smooth_complex(heights, batch, cells, lin, dim_size, scale):
    """Smoothed transform (object, threshold, direction) of complexes with cells up to tetrahedra,
    `cells` as `exact_complex` takes them."""
    return complex_ect_forward_parallel(heights, lin, cells, scale=scale, batch=batch, dim_size=dim_size)


def exact_complex(heights, batch, cells, lin, dim_size):
    """Exact counts (object, threshold, direction) as int32 of complexes given by their cells,
    {1: edges, 2: faces, 3: tetrahedra}, in the stacked numbering."""
    return complex_ect_parallel(heights, lin, cells, batch=batch, dim_size=dim_size)


def smooth_images(images, directions, lin, construction, weighted, scale):
    """Smoothed transform (image, threshold, direction) of images or volumes of one shape."""
    return cubical_ect_forward_parallel(
        images, directions, lin, scale=scale, construction=construction, weighted=weighted
    )


def exact_images(images, directions, lin, construction, weighted, float32=False):
    """Exact transform (image, threshold, direction) of images or volumes of one shape: int32
    counts, or float64 sums when `weighted`; either rounded to float32 when `float32`."""
    if float32:
        return _cubical_features_parallel(images, directions, lin, construction, weighted)
    return cubical_ect_parallel(images, directions, lin, construction=construction, weighted=weighted)


def intensity_curves(images, lin, construction):
    """Euler characteristic curves (image, threshold) of the intensity filtration, int32."""
    return image_ecc_parallel(images, lin, construction=construction)


def heights(points, directions):
    """Node heights `points @ directions` (N x P float32 times P x D float32)."""
    return kelvano.compute_node_heights(points, directions)


def thresholds(radius, resolution):
    """kelvano's float32 threshold grid from -radius to radius."""
    return kelvano.generate_lin(radius, resolution)


def directions(kind, count, dim, seed=0, num_phis=None):
    """A dim x count float32 array of unit directions from one of kelvano's generators:
    "uniform" (seeded), "multiview", "2d" (dim 2) or "spherical_grid" (dim 3, `count` polar
    angles times `num_phis` azimuths). `kind` is one of DIRECTION_KINDS (the callers check it,
    each naming its own parameter)."""
    fixed = {"2d": 2, "spherical_grid": 3}.get(kind, dim)
    if fixed != dim:
        raise ValueError(f"{kind!r} directions have dimension {fixed}, but the shapes have {dim} coordinates")
    if kind == "uniform":
        return kelvano.generate_uniform_directions(count, dim, seed)
    if kind == "multiview":
        return kelvano.generate_multiview_directions(count, dim)
    if kind == "2d":
        return kelvano.generate_2d_directions(count)
    if num_phis is None:
        raise ValueError("'spherical_grid' directions need num_phis, the number of azimuths")
    return kelvano.generate_spherical_grid_directions(count, num_phis)
