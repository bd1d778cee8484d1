"""Quick start: a circle, two circles, a random graph and a torus mesh, their smoothed Euler
Characteristic Transforms, a short summary and a figure of each shape beside its transform.

    pip install ".[examples]" && python examples/quickstart.py [--output quickstart.png]
"""
import argparse

import numpy as np

import kelvano

RESOLUTION = 64  # thresholds from -1 to 1; every shape lies inside the unit ball
SCALE = 200.0  # a sharp step: the transform is close to the Euler characteristic of each sublevel set


def cycle(count, centre, radius):
    """`count` points on a circle, each joined to the next."""
    angles = np.linspace(0, 2 * np.pi, count, endpoint=False)
    points = np.stack([centre[0] + radius * np.cos(angles), centre[1] + radius * np.sin(angles)], axis=1)
    edges = np.stack([np.arange(count), (np.arange(count) + 1) % count])
    return points, edges


def random_graph(rng, count=40, reach=0.2):
    """Random points in the disc of radius 0.8, joined when closer than `reach`."""
    radius, angle = 0.8 * np.sqrt(rng.uniform(size=count)), rng.uniform(0, 2 * np.pi, count)
    points = np.stack([radius * np.cos(angle), radius * np.sin(angle)], axis=1)
    i, j = np.triu_indices(count, 1)
    close = np.linalg.norm(points[i] - points[j], axis=1) < reach
    return points, np.stack([i[close], j[close]])


def torus(around=32, tube=12, big=0.6, small=0.25):
    """A triangulated torus: an `around` x `tube` grid of vertices, wrapped both ways; each grid
    square gives two triangles and three edges (two sides and the diagonal)."""
    u, w = np.meshgrid(np.arange(around), np.arange(tube), indexing="ij")
    a, b = 2 * np.pi * u.ravel() / around, 2 * np.pi * w.ravel() / tube
    points = np.stack(
        [(big + small * np.cos(b)) * np.cos(a), (big + small * np.cos(b)) * np.sin(a), small * np.sin(b)], axis=1
    )

    def vertex(du, dw):
        return (((u + du) % around) * tube + (w + dw) % tube).ravel()

    v00, v10, v01, v11 = vertex(0, 0), vertex(1, 0), vertex(0, 1), vertex(1, 1)
    # One edge (2 rows) or triangle (3 rows) per column, as kelvano reads them; a mesh library's
    # E x 2 and F x 3 arrays go in transposed (edges.T, faces.T).
    edges = np.concatenate([[v00, v10], [v00, v01], [v00, v11]], axis=1)
    faces = np.concatenate([[v00, v10, v11], [v00, v11, v01]], axis=1)
    return points, edges, faces


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--output", default="quickstart.png", help="where to write the figure (PNG)")
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    lin = kelvano.generate_lin(1.0, RESOLUTION)

    # The three plane shapes go through one call as objects 0, 1 and 2 of a batch: their nodes
    # are stacked, `batch` names each node's object and the edges use the stacked numbering.
    circle = cycle(48, (0.0, 0.0), 0.8)
    left, right = cycle(32, (-0.45, 0.0), 0.35), cycle(32, (0.45, 0.0), 0.35)
    two_circles = np.concatenate([left[0], right[0]]), np.concatenate([left[1], right[1] + 32], axis=1)
    graph = random_graph(rng)
    plane = [("circle", circle), ("two circles", two_circles), ("random graph", graph)]
    points = np.concatenate([p for _, (p, _) in plane]).astype(np.float32)
    offsets = np.cumsum([0] + [len(p) for _, (p, _) in plane])
    edges = np.concatenate([e + offset for (_, (_, e)), offset in zip(plane, offsets)], axis=1)
    batch = np.repeat(np.arange(3), np.diff(offsets))
    circle_directions = kelvano.generate_2d_directions(64)  # one direction per column
    heights = kelvano.compute_node_heights(points, circle_directions)
    plane_ect = kelvano.compute_ect_edges_forward(heights, batch, edges, lin, 3, SCALE)

    # The torus is a mesh in 3-D: 32 directions in each coordinate plane, and faces as well.
    torus_points, torus_edges, torus_faces = torus()
    space_directions = kelvano.generate_multiview_directions(96, 3)
    torus_heights = kelvano.compute_node_heights(torus_points.astype(np.float32), space_directions)
    torus_ect = kelvano.compute_ect_faces_forward(
        torus_heights, np.zeros(len(torus_points), np.int64), torus_edges, torus_faces, lin, 1, SCALE
    )

    shapes = [
        (name, p, e, None, plane_ect[k]) for k, (name, (p, e)) in enumerate(plane)
    ] + [("torus mesh", torus_points, torus_edges, torus_faces, torus_ect[0])]
    print(f"transforms: {RESOLUTION} thresholds in [-1, 1] x directions, scale {SCALE:g}")
    print(f"{'shape':<14}{'nodes':>6}{'edges':>6}{'faces':>6}{'V-E+F':>7}  {'at top threshold':>17}  range")
    for name, p, e, f, ect in shapes:
        faces = 0 if f is None else f.shape[1]
        euler = len(p) - e.shape[1] + faces
        # Above every node the transform counts the whole shape: its Euler characteristic.
        print(
            f"{name:<14}{len(p):>6}{e.shape[1]:>6}{faces:>6}{euler:>7}  {ect[-1].mean():>17.3f}"
            f"  [{ect.min():.2f}, {ect.max():.2f}]"
        )

    try:
        import matplotlib
    except ImportError:
        print('matplotlib is missing: pip install ".[examples]" for the figure')
        return
    matplotlib.use("Agg")
    draw(shapes, lin, [circle_directions] * 3 + [space_directions], args.output)
    print(f"figure: {args.output}")


def draw(shapes, lin, directions, output):
    import matplotlib.pyplot as plt

    from kelvano_shapes.plot import plot_shape, plot_transform

    fig = plt.figure(figsize=(17, 8), layout="constrained")
    grid = fig.add_gridspec(2, len(shapes), height_ratios=[1, 1.15])
    for column, ((name, points, edges, faces, ect), v) in enumerate(zip(shapes, directions)):
        shape = (points, edges) if faces is None else (points, edges, faces)
        ax = plot_shape(shape, fig.add_subplot(grid[0, column], **({"projection": "3d"} if faces is not None else {})))
        ax.set_title(name)
        plot_transform(ect, lin, v, fig.add_subplot(grid[1, column]), label=f"smoothed Euler characteristic")
    fig.suptitle("Smoothed Euler Characteristic Transforms (kelvano): shapes above, transforms below")
    fig.savefig(output, dpi=100)
    plt.close(fig)


if __name__ == "__main__":
    main()
