"""Accuracy of the smoothed mesh transforms on large tori, against float64.

    python benchmarks/torus_accuracy.py [--grids 100 200] [--scales 10 50 500] [--backward]

A torus of n x n vertices (major radius 0.6, minor 0.3; 3n^2 edges, 2n^2 faces), 64 directions
from generate_uniform_directions(64, 3, 0), 64 thresholds from generate_lin(1.0, 64), one object.
Forward: the largest difference between the edge and face transforms and the float64 sum of the
module's own float32 steps (obtained, a chunk at a time, as the point transform of each simplex
alone), and, for comparison, that of the same steps added up as float32 running sums. Backward (--backward): the largest difference between the face gradient and a float64
gradient for a seeded upstream gradient, relative to the largest gradient magnitude."""
import argparse

import numpy as np

import kelvano
from workloads import torus_mesh

CHUNK = 4096  # simplices whose steps are held at once (CHUNK x 64 x 64 floats)


def simplex_heights(nh, simplices):
    return np.fmax.reduce(nh[simplices], axis=0)


def step_sums(heights, lin, scale):
    """The sums over the rows of `heights` of their float32 steps (T x D): in float64, and as
    float32 running sums (each step added in row order to a float32 total)."""
    total = np.zeros((len(lin), heights.shape[1]))
    running = np.zeros((len(lin), heights.shape[1]), np.float32)
    for start in range(0, len(heights), CHUNK):
        part = np.ascontiguousarray(heights[start : start + CHUNK])
        n = len(part)
        steps = kelvano.compute_ect_points_forward(part, np.arange(n, dtype=np.int64), lin, n, scale)
        total += steps.sum(axis=0, dtype=np.float64)
        for row in steps:
            running += row
    return total, running


def slope_sum64(heights, lin, upstream, scale):
    """Per row of `heights`: sum over thresholds of the float64 slope of the step times the
    upstream gradient (T x D): rows x D."""
    out = np.empty(heights.shape)
    t = lin.astype(np.float64)[None, :, None]
    for start in range(0, len(heights), CHUNK):
        h = heights[start : start + CHUNK].astype(np.float64)[:, None, :]
        with np.errstate(over="ignore"):
            s = 1.0 / (1.0 + np.exp(-scale * (t - h)))
        out[start : start + CHUNK] = (-scale * s * (1 - s) * upstream[None]).sum(axis=1)
    return out


def highest_vertex(nh, simplices, order):
    """Per simplex and direction, the vertex that gets its gradient: a running maximum over the
    vertex rows in `order` that moves on only to a strictly greater height."""
    vertex = np.repeat(simplices[order[0]][:, None], nh.shape[1], axis=1)
    for row in order[1:]:
        higher = nh[simplices[row]] > nh[vertex, np.arange(nh.shape[1])]
        vertex = np.where(higher, simplices[row][:, None], vertex)
    return vertex


def face_gradient64(nh, edges, faces, lin, upstream, scale):
    """The face transform's gradient in float64."""
    grad = slope_sum64(nh, lin, upstream, scale)
    columns = np.arange(nh.shape[1])[None, :]
    for sign, simplices, order in ((-1.0, edges, (1, 0)), (1.0, faces, (0, 1, 2))):
        vertex = highest_vertex(nh, simplices, order)
        np.add.at(grad, (vertex, columns), sign * slope_sum64(simplex_heights(nh, simplices), lin, upstream, scale))
    return grad


def error(out, exact):
    """The largest difference, and the largest in float32 ulp of the exact value or of 1, whichever
    is greater: near 0, float64 sums of 10^4 terms are themselves good to about 1e-12 only."""
    difference = np.abs(out - exact)
    ulps = difference / np.spacing(np.maximum(np.abs(exact), 1.0).astype(np.float32))
    return f"{difference.max():.3g} ({ulps.max():.3g} ulp)"


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--grids", type=int, nargs="+", default=[100, 200])
    parser.add_argument("--scales", type=float, nargs="+", default=[10.0, 50.0, 500.0])
    parser.add_argument("--backward", action="store_true", help="also measure the face gradient")
    args = parser.parse_args()
    v = kelvano.generate_uniform_directions(64, 3, 0)
    lin = kelvano.generate_lin(1.0, 64)
    print("vertices  scale         edges max error         faces max error  faces, float32 sums"
          "  face gradient error / max |gradient|")
    for n in args.grids:
        x, edges, faces = torus_mesh(None, grid=n)
        nh = kelvano.compute_node_heights(x, v)
        batch = np.zeros(len(nh), np.int64)
        upstream = np.random.default_rng(1).normal(size=(1, 64, 64)).astype(np.float32)
        for scale in args.scales:
            (nodes, nodes32), (edges64, edges32), (faces64, faces32) = (
                step_sums(h, lin, scale) for h in (nh, simplex_heights(nh, edges), simplex_heights(nh, faces)))
            edge_sums = nodes - edges64
            face_sums = edge_sums + faces64
            edge_out = kelvano.compute_ect_edges_forward(nh, batch, edges, lin, 1, scale)[0]
            face_out = kelvano.compute_ect_faces_forward(nh, batch, edges, faces, lin, 1, scale)[0]
            # What float32 running sums would give: each kind's steps summed in float32, then
            # V - E + F in float32.
            running = (nodes32 - edges32) + faces32
            row = (f"{n * n:8d}  {scale:5g}  {error(edge_out, edge_sums):>22}  {error(face_out, face_sums):>22}"
                   f"  {np.abs(running - face_sums).max():>20.3g}")
            if args.backward:
                grad = kelvano.compute_ect_faces_backward(nh, batch, edges, faces, lin, upstream, scale)
                reference = face_gradient64(nh, edges, faces, lin, upstream[0].astype(np.float64), scale)
                row += f"  {np.abs(grad - reference).max() / np.abs(reference).max():.3g}"
            print(row, flush=True)


if __name__ == "__main__":
    main()
