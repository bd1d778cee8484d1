"""A plain NumPy reference for the transforms of images and voxel volumes.

It lists every cell explicitly (vertices, edges, squares and cubes, each with the indices of its
corners in the vertex grid), decides for each whether it belongs to an image's complex and what it
weighs, and counts the cells below each threshold one by one, so that every convention can be read
off the code. Clarity over speed: it is meant for images of up to about 8 x 8 x 8.

Conventions:
- "top": every non-zero pixel (voxel) is a closed unit square (cube) whose corners are the vertices;
  "vertex": every non-zero pixel is a vertex, and a cell of the pixel grid belongs to the complex when
  all of its corners do.
- Array axis k is coordinate k; the grid is centred and scaled by 1 / max(n_k) into [-0.5, 0.5]^ndim.
- A vertex's height is `kelvano.compute_node_heights` (a float32 product), a cell's the largest of its
  corners' (a NaN loses against a number), and a cell counts at threshold t when its height <= t, with
  sign (-1)^dim, times its weight in the weighted transform.
"""
import itertools

import numpy as np

import kelvano

CONSTRUCTIONS = ("top", "vertex")


def vertex_grid_shape(shape, construction="top"):
    """The vertex grid of an image of `shape`: its pixel corners ("top") or its pixels ("vertex")."""
    return tuple(n + 1 for n in shape) if construction == "top" else tuple(shape)


def cubical_coordinates(shape, construction="top"):
    """float32 (vertices, ndim), in C order of the vertex grid: (c_k - n_k / 2) / max(n) for the
    corners c_k = 0 .. n_k ("top"), (p_k - (n_k - 1) / 2) / max(n) for the pixel centres ("vertex")."""
    grid = vertex_grid_shape(shape, construction)
    index = np.indices(grid).reshape(len(grid), -1).T
    doubled_centre = np.array(shape) if construction == "top" else np.array(shape) - 1
    # (2 c - n) / (2 max(n)): the quotient of two small integers, rounded to float64 and then to
    # float32, which is the correctly rounded float32 (53 >= 2 * 24 + 2 bits).
    return ((2 * index - doubled_centre) / (2 * max(shape))).astype(np.float32)


def cell_families(grid_shape):
    """Yields (dim, axes, base) for every set of axes of the grid: the cells that extend along
    exactly these axes, each given by its lowest corner, a row of `base` (cells, ndim)."""
    ndim = len(grid_shape)
    for dim in range(ndim + 1):
        for axes in itertools.combinations(range(ndim), dim):
            room = [max(n - (k in axes), 0) for k, n in enumerate(grid_shape)]
            yield dim, axes, np.indices(room).reshape(ndim, -1).T


def unit_offsets(ndim, axes):
    """(2**len(axes), ndim): every 0/1 step along `axes`, in C order of the 2 x ... x 2 block."""
    offsets = np.zeros((2 ** len(axes), ndim), np.int64)
    offsets[:, list(axes)] = list(itertools.product((0, 1), repeat=len(axes)))
    return offsets


def family_corners(grid_shape, axes, base):
    """(2**dim, cells): flat indices into the vertex grid of each cell's corners."""
    points = base[None] + unit_offsets(len(grid_shape), axes)[:, None]
    return np.ravel_multi_index(tuple(np.moveaxis(points, -1, 0)), grid_shape)


def family_pixels(image_shape, axes, base):
    """For "top": the pixels whose closed squares (cubes) contain each cell. A cell with lowest corner
    c lies in pixel c along the axes it extends along, and in pixels c - 1 and c along the others.
    Returns flat pixel indices and whether that pixel exists, both (2**(ndim - dim), cells)."""
    ndim = len(image_shape)
    other = [k for k in range(ndim) if k not in axes]
    pixels = base[None] - unit_offsets(ndim, other)[:, None]
    inside = np.all((pixels >= 0) & (pixels < np.array(image_shape)), axis=-1)
    clipped = np.clip(pixels, 0, np.array(image_shape) - 1)
    return np.ravel_multi_index(tuple(np.moveaxis(clipped, -1, 0)), image_shape), inside


def family_attributes(values, construction, axes, base):
    """(corners, member, weight, value) of one family of cells of the vertex grid of the image
    `values` (float64); see `grid_cells`."""
    grid = vertex_grid_shape(values.shape, construction)
    corners = family_corners(grid, axes, base)
    if construction == "top":
        pixels, inside = family_pixels(values.shape, axes, base)
        around = values.ravel()[pixels]
        foreground = inside & (around != 0)
        member = foreground.any(axis=0)
        weight = np.where(foreground, around, -np.inf).max(axis=0)
        value = np.where(inside, around, np.inf).min(axis=0)
    else:
        at_corners = values.ravel()[corners]
        member = (at_corners != 0).all(axis=0)
        weight = value = at_corners.max(axis=0)
    return corners, member, weight, value


def grid_cells(image, construction="top"):
    """Every cell of the vertex grid of `image`, by dimension: {dim: (corners, member, weight, value)}
    with corners (2**dim, cells) flat vertex-grid indices and, per cell:
    member: whether it belongs to the complex of the non-zero pixels;
    weight: float64, what it weighs in the weighted transform (meaningful for members only):
        "top", the largest value of the non-zero pixels whose closed cells contain it;
        "vertex", the largest value of its corners;
    value: float64, its value in the intensity filtration of the whole grid (`image_ecc`):
        "top", the least value of the pixels that contain it; "vertex", the largest of its corners."""
    values = np.asarray(image).astype(np.float64)
    families = {}
    for dim, axes, base in cell_families(vertex_grid_shape(values.shape, construction)):
        families.setdefault(dim, []).append(family_attributes(values, construction, axes, base))
    return {dim: tuple(np.concatenate(column, axis=-1) for column in zip(*parts)) for dim, parts in families.items()}


def image_complex(image, construction="top"):
    """The complex of one image as `complex_ect` takes it: (vertices, cells, weights) with
    vertices the vertex-grid indices of its vertices (ascending), cells {dim >= 1: (2**dim, K)
    corners as positions in `vertices`} and weights {dim >= 0: float64 (K,)}."""
    cells = grid_cells(image, construction)
    corners, member, weight, _ = cells[0]
    vertices = corners[0, member]
    position = np.full(corners.shape[1], -1, np.int64)
    position[vertices] = np.arange(len(vertices))
    by_dim = {dim: position[c[:, m]] for dim, (c, m, _, _) in cells.items() if dim > 0}
    weights = {dim: w[m] for dim, (_, m, w, _) in cells.items()}
    return vertices, by_dim, weights


def complex_ect(nh, lin, cells, *, weights=None, batch=None, dim_size=None):
    """The exact transform of complexes given by their cells.

    nh float32 (N, D) vertex heights; lin float32 (T,) thresholds; cells {dim: (m, K) corners},
    one cell per column; weights None or {dim: float64 (K,)}, dims 0 .. 3, a missing one weighing 1;
    batch (N,) the object of each vertex (None: all in object 0); a cell belongs to the object of
    its first corner. Returns (dim_size, T, D): int32 counts, or float64 sums when weighted."""
    nh = np.asarray(nh, np.float32)
    lin = np.asarray(lin, np.float32)
    if dim_size is None:
        dim_size = 1 if batch is None else int(batch.max()) + 1 if len(batch) else 0
    batch = np.zeros(len(nh), np.int64) if batch is None else np.asarray(batch)
    weighted = weights is not None
    out = np.zeros((dim_size, len(lin), nh.shape[1]), np.float64 if weighted else np.int64)
    every_cell = {0: np.arange(len(nh))[None], **cells}
    for dim, corners in every_cell.items():
        corners = np.asarray(corners, np.int64)
        heights = np.fmax.reduce(nh[corners], axis=0)  # (K, D)
        counted = heights[:, None, :] <= lin[None, :, None]  # False for a NaN height
        weight = weights.get(dim, np.ones(corners.shape[1])) if weighted else np.ones(corners.shape[1], np.int64)
        np.add.at(out, batch[corners[0]], (-1) ** dim * weight[:, None, None] * counted)
    return out if weighted else out.astype(np.int32)


def cubical_ect(images, v, lin, *, construction="top", weighted=False):
    """The exact transform of a batch of images (N, n0, n1) or volumes (N, n0, n1, n2), a pixel
    belonging to the shape when it is non-zero: (N, T, D), int32 or float64 when weighted."""
    images = np.asarray(images)
    nh = kelvano.compute_node_heights(cubical_coordinates(images.shape[1:], construction), np.asarray(v, np.float32))
    out = np.zeros((len(images), len(lin), nh.shape[1]), np.float64 if weighted else np.int32)
    for n, image in enumerate(images):
        vertices, cells, weights = image_complex(image, construction)
        out[n] = complex_ect(nh[vertices], lin, cells, weights=weights if weighted else None)[0]
    return out


def image_ecc(images, lin, *, construction="top"):
    """The Euler characteristic curve of the sublevel filtration by intensity over the whole grid,
    zero pixels included: (N, T) int32, a cell counting at t when its value <= t (compared in
    float64, which holds every pixel type and every float32 threshold exactly)."""
    lin = np.asarray(lin, np.float32).astype(np.float64)
    out = np.zeros((len(images), len(lin)), np.int64)
    for n, image in enumerate(np.asarray(images)):
        for dim, (_, _, _, value) in grid_cells(image, construction).items():
            out[n] += (-1) ** dim * (value[:, None] <= lin[None, :]).sum(axis=0)
    return out.astype(np.int32)
