"""Float64 references for the kelvano_shapes tests, written from the formulas."""
import numpy as np


def simplex_heights(points, edges, faces, directions):
    """Heights (simplex, direction) of vertices, edges and faces: a simplex sits at the height of
    its highest vertex."""
    heights = points.astype(np.float64) @ directions.astype(np.float64)
    return heights, heights[edges].max(axis=0), heights[faces].max(axis=0)


def smooth_ect(points, edges, faces, directions, lin, scale):
    """sum over vertices, minus edges, plus faces, of sigmoid(scale * (t - height))."""
    lin = np.asarray(lin, np.float64)[:, None, None]
    total = 0.0
    for sign, heights in zip((1, -1, 1), simplex_heights(points, edges, faces, directions)):
        total = total + sign * (1.0 / (1.0 + np.exp(-scale * (lin - heights[None])))).sum(axis=1)
    return total


def exact_ect(points, edges, faces, directions, lin):
    """Counts of vertices, minus edges, plus faces, with height <= t."""
    lin = np.asarray(lin, np.float64)[:, None, None]
    total = 0
    for sign, heights in zip((1, -1, 1), simplex_heights(points, edges, faces, directions)):
        total = total + sign * (heights[None] <= lin).sum(axis=1)
    return total
