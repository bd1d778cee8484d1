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
- The smoothed transforms replace the count [h <= t] by the step s(t, h) = 1 / (1 + exp(-(t - h) *
  scale)), in float64 from the float32 heights and thresholds (a threshold on a height gives 1/2),
  and their gradients follow one route each: a cell's height gradient to its highest vertex, its
  weight gradient to the pixel that gave the weight (see `smooth_cubical_ect_backward`).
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


def lowest_of_the_largest(candidates, values, pixels):
    """Per column: the smallest of `pixels` among the rows where `candidates` holds and `values`
    is largest (a column without candidates gives the size of the index range, an invalid index)."""
    largest = np.where(candidates, values, -np.inf).max(axis=0)
    chosen = candidates & (values == largest)
    return np.where(chosen, pixels, np.iinfo(np.int64).max).min(axis=0)


def family_attributes(values, construction, axes, base):
    """(corners, member, weight, value, source) of one family of cells of the vertex grid of the
    image `values` (float64); see `grid_cells`."""
    grid = vertex_grid_shape(values.shape, construction)
    corners = family_corners(grid, axes, base)
    if construction == "top":
        pixels, inside = family_pixels(values.shape, axes, base)
        around = values.ravel()[pixels]
        foreground = inside & (around != 0)
        member = foreground.any(axis=0)
        source = lowest_of_the_largest(foreground, around, pixels)
        value = np.where(inside, around, np.inf).min(axis=0)
    else:
        at_corners = values.ravel()[corners]
        member = (at_corners != 0).all(axis=0)
        source = lowest_of_the_largest(np.ones(at_corners.shape, bool), at_corners, corners)
        value = at_corners.max(axis=0)
    weight = np.full(member.shape, -np.inf)
    weight[member] = values.ravel()[source[member]]
    return corners, member, weight, value, source


def grid_cells(image, construction="top"):
    """Every cell of the vertex grid of `image`, by dimension: {dim: (corners, member, weight, value,
    source)} with corners (2**dim, cells) flat vertex-grid indices and, per cell:
    member: whether it belongs to the complex of the non-zero pixels;
    weight: float64, what it weighs in the weighted transform (meaningful for members only):
        "top", the largest value of the non-zero pixels whose closed cells contain it;
        "vertex", the largest value of its corners;
    value: float64, its value in the intensity filtration of the whole grid (`image_ecc`):
        "top", the least value of the pixels that contain it; "vertex", the largest of its corners;
    source: the flat (C-order) index of the pixel that gave the weight, the lowest of those with the
        largest value (meaningful for members only)."""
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
    corners, member, weight, _, _ = cells[0]
    vertices = corners[0, member]
    position = np.full(corners.shape[1], -1, np.int64)
    position[vertices] = np.arange(len(vertices))
    by_dim = {dim: position[c[:, m]] for dim, (c, m, *_) in cells.items() if dim > 0}
    weights = {dim: w[m] for dim, (_, m, w, *_) in cells.items()}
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
        for dim, (_, _, _, value, _) in grid_cells(image, construction).items():
            out[n] += (-1) ** dim * (value[:, None] <= lin[None, :]).sum(axis=0)
    return out.astype(np.int32)


# ---- the smoothed transforms and their gradients ----


def smooth_step(lin, heights, scale):
    """s(t, h) = 1 / (1 + exp(-(t - h) * scale)) for every cell, threshold and direction: float64
    (K, T, D) from float32 thresholds (T,) and cell heights (K, D). A NaN height gives NaN."""
    t = np.asarray(lin, np.float32).astype(np.float64)[None, :, None]
    h = np.asarray(heights, np.float32).astype(np.float64)[:, None, :]
    with np.errstate(over="ignore"):  # exp overflows to inf where the step is 0, as intended
        return 1 / (1 + np.exp(-(t - h) * np.float64(scale)))


def complex_families(nh, cells, weights):
    """Yields (dim, corners, weight) for the vertices (dim 0, each its own cell) and every family
    of `cells`, a missing weight (or all of them, without `weights`) being 1."""
    for dim, corners in {0: np.arange(len(nh))[None], **cells}.items():
        corners = np.asarray(corners, np.int64)
        weight = (weights or {}).get(dim, np.ones(corners.shape[1]))
        yield dim, corners, np.asarray(weight, np.float64)


def cell_heights(nh, corners):
    """(K, D): the largest of the corners' heights, a NaN losing against a number."""
    return np.fmax.reduce(nh[corners], axis=0)


def smooth_complex_ect(nh, lin, cells, *, weights=None, scale=50.0, batch=None, dim_size=None):
    """The smoothed transform of complexes given by their cells, float64 (dim_size, T, D): per
    object, threshold t and direction, the sum over its cells (vertices included) of
    (-1)^dim * weight * s(t, h), h the cell's height. Arguments as `complex_ect`'s."""
    nh = np.asarray(nh, np.float32)
    if dim_size is None:
        dim_size = 1 if batch is None else int(batch.max()) + 1 if len(batch) else 0
    batch = np.zeros(len(nh), np.int64) if batch is None else np.asarray(batch)
    out = np.zeros((dim_size, len(lin), nh.shape[1]))
    for dim, corners, weight in complex_families(nh, cells, weights):
        steps = smooth_step(lin, cell_heights(nh, corners), scale)
        np.add.at(out, batch[corners[0]], (-1) ** dim * weight[:, None, None] * steps)
    return out


def smooth_cubical_ect(images, v, lin, *, scale=50.0, construction="top", weighted=False):
    """The smoothed transform of a batch of images or volumes, float64 (N, T, D), on the cells,
    weights and heights of `cubical_ect`."""
    images = np.asarray(images)
    nh = kelvano.compute_node_heights(cubical_coordinates(images.shape[1:], construction), np.asarray(v, np.float32))
    out = np.zeros((len(images), len(lin), nh.shape[1]))
    for n, image in enumerate(images):
        vertices, cells, weights = image_complex(image, construction)
        out[n] = smooth_complex_ect(nh[vertices], lin, cells, weights=weights if weighted else None, scale=scale)[0]
    return out


def cell_gradients(heights, sign, weight, grad_output, lin, scale):
    """The gradients of sum(out * grad_output) with respect to each cell's height and weight, for
    K cells of heights (K, D), one sign, weights (K,) and the grad_output of each cell's object
    (K, T, D): ds/dh = -scale * s * (1 - s), so
    height: -scale * sign * weight * sum_t grad_output * s * (1 - s), (K, D);
    weight: sign * sum_{t, d} grad_output * s, (K,)."""
    steps = smooth_step(lin, heights, scale)
    grad_heights = -scale * sign * weight[:, None] * (grad_output * steps * (1 - steps)).sum(axis=1)
    grad_weight = sign * (grad_output * steps).sum(axis=(1, 2))
    return grad_heights, grad_weight


def highest_vertex(nh, corners):
    """(K, D): for each cell and direction, the vertex (row of nh) of the largest height, a NaN
    losing against a number, ties to the lowest vertex index."""
    at_corners = nh[corners]  # (m, K, D)
    ranked = np.where(np.isnan(at_corners), -np.inf, at_corners)
    candidates = ranked == ranked.max(axis=0)
    return np.where(candidates, corners[:, :, None], np.iinfo(np.int64).max).min(axis=0)


def smooth_complex_ect_backward(nh, lin, cells, grad_output, *, weights=None, scale=50.0, batch=None):
    """The gradients of sum(smooth_complex_ect(...) * grad_output): (grad_nh float64 (N, D),
    {dim: float64 (K,)} for dim 0 and every dim of `cells`). A cell's height gradient goes to its
    highest vertex (`highest_vertex`); a weight's gradient is that of its cell, weighted or not."""
    nh = np.asarray(nh, np.float32)
    grad_output = np.asarray(grad_output, np.float64)
    batch = np.zeros(len(nh), np.int64) if batch is None else np.asarray(batch)
    grad_nh = np.zeros(nh.shape)
    grad_weights = {}
    for dim, corners, weight in complex_families(nh, cells, weights):
        grad_heights, grad_weights[dim] = cell_gradients(
            cell_heights(nh, corners), (-1) ** dim, weight, grad_output[batch[corners[0]]], lin, scale)
        directions = np.broadcast_to(np.arange(nh.shape[1]), grad_heights.shape)
        np.add.at(grad_nh, (highest_vertex(nh, corners), directions), grad_heights)
    return grad_nh, grad_weights


def highest_corner(grid_shape, corners, v):
    """(K, D): for each cell of the vertex grid and direction, the flat index of the corner that is
    upward along every axis the cell extends along whose direction component is > 0, and downward
    (the lower corner) along the others. corners (2**dim, K) in C order: the first is the lowest,
    the last the highest."""
    lowest = np.stack(np.unravel_index(corners[0], grid_shape), axis=-1)  # (K, ndim)
    extent = np.stack(np.unravel_index(corners[-1], grid_shape), axis=-1) - lowest
    upward = (np.asarray(v) > 0).T  # (D, ndim)
    chosen = lowest[:, None, :] + extent[:, None, :] * upward[None]  # (K, D, ndim)
    return np.ravel_multi_index(tuple(np.moveaxis(chosen, -1, 0)), grid_shape)


def zero_pixel_gradients(image, nh, grad_output, lin, scale):
    """For "top", weighted: the gradient of the transform of one image with respect to each of its
    zero pixels, flat. A zero pixel that rises to a small value e adds the cells of its closed square
    (cube) that no other non-zero pixel contains, each weighing e, and makes e the weight of those
    whose other non-zero pixels are all negative; the transform is continuous there, and that is
    its derivative. (With pixels as vertices a cell appears at the weight of its largest corner: the
    transform jumps, and zero pixels get 0.)"""
    values = np.asarray(image).astype(np.float64)
    gradient = np.zeros(values.size)
    grid = vertex_grid_shape(values.shape, "top")
    for dim, axes, base in cell_families(grid):
        corners = family_corners(grid, axes, base)
        pixels, inside = family_pixels(values.shape, axes, base)
        around = np.where(inside, values.ravel()[pixels], 0.0)
        present = around != 0
        largest = np.where(present, around, -np.inf).max(axis=0)  # -inf: no pixel holds the cell
        _, grad_weight = cell_gradients(cell_heights(nh, corners), (-1) ** dim, np.ones(len(base)),
                                        np.broadcast_to(grad_output, (len(base), *grad_output.shape)), lin, scale)
        rising = inside & ~present & (largest < 0)[None]
        np.add.at(gradient, pixels[rising], np.broadcast_to(grad_weight, rising.shape)[rising])
    return gradient


def smooth_cubical_ect_backward(images, v, lin, grad_output, *, scale=50.0, construction="top", weighted=False):
    """The gradients of sum(smooth_cubical_ect(...) * grad_output): (grad_images float64 of the
    images' shape, grad_v float64 (ndim, D)). A cell's height gradient goes to its highest corner
    (`highest_corner`), and grad_v[k, d] sums it times that corner's coordinate k over the cells
    of every image. Weighted, a cell's weight gradient goes to the pixel that gave the weight
    (`grid_cells`' source); zero pixels get their derivative with "top" (`zero_pixel_gradients`)
    and 0 with "vertex"; not weighted, every pixel gets 0."""
    images = np.asarray(images)
    v = np.asarray(v, np.float32)
    grid = vertex_grid_shape(images.shape[1:], construction)
    x = cubical_coordinates(images.shape[1:], construction)
    nh = kelvano.compute_node_heights(x, v)
    grad_output = np.asarray(grad_output, np.float64)
    grad_images = np.zeros(images.shape)
    grad_pixels = grad_images.reshape(len(images), -1)  # a view: flat C-order pixel indices
    grad_v = np.zeros(v.shape)
    for n, image in enumerate(images):
        for dim, (corners, member, weight, _, source) in grid_cells(image, construction).items():
            corners, weight, source = corners[:, member], weight[member], source[member]
            grad_heights, grad_weight = cell_gradients(
                cell_heights(nh, corners), (-1) ** dim, weight if weighted else np.ones(len(weight)),
                np.broadcast_to(grad_output[n], (len(weight), *grad_output.shape[1:])), lin, scale)
            top = highest_corner(grid, corners, v)  # (K, D)
            grad_v += np.einsum("kd,kdj->jd", grad_heights, x[top].astype(np.float64))
            if weighted:
                np.add.at(grad_pixels[n], source, grad_weight)
        if weighted and construction == "top":
            grad_pixels[n] += zero_pixel_gradients(image, nh, grad_output[n], lin, scale)
    return grad_images, grad_v
