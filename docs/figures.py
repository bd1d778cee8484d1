"""Draws the figures of the Concepts page (docs/figures/*.png) from kelvano's own results.

    pip install ".[examples]" && python docs/figures.py

Every plane example is sampled along generate_2d_directions, so the horizontal axis of each
transform is the direction angle: 0 degrees is +y, 90 degrees is +x.
"""
import pathlib

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.collections import PolyCollection  # noqa: E402
import numpy as np  # noqa: E402

import kelvano  # noqa: E402
import kelvano_shapes  # noqa: E402

OUT = pathlib.Path(__file__).resolve().parent / "figures"
DIRECTIONS = 72  # one every 5 degrees
RESOLUTION = 64
ANGLE_AXIS = "direction angle θ (degrees; 0 = +y, 90 = +x)"
THRESHOLD_AXIS = "threshold t"


def save(fig, name):
    OUT.mkdir(exist_ok=True)
    fig.savefig(OUT / name, dpi=90)
    plt.close(fig)
    print(OUT / name)


def cloud(rng):
    """40 points: a curved band and a small cluster, centred on the origin, inside the unit disc."""
    angle = rng.uniform(0.3 * np.pi, 1.2 * np.pi, 30)
    band = np.stack([np.cos(angle), np.sin(angle)], axis=1) * rng.uniform(0.55, 0.75, (30, 1))
    cluster = rng.normal((0.35, -0.35), 0.06, (10, 2))
    points = np.concatenate([band, cluster])
    return (points - points.mean(axis=0)).astype(np.float32)


def holed_mesh(cells=8, holes=((2, 2), (5, 4))):
    """A square grid of cells * cells squares over [-0.65, 0.65]^2 with the given cells left
    out, each square cut into two triangles: a mesh with one hole per missing cell (Euler
    characteristic 1 - holes). Returns the used vertices, the edges and the triangles."""
    side = cells + 1
    grid = np.stack(np.meshgrid(np.arange(side), np.arange(side), indexing="ij"), axis=-1).reshape(-1, 2)
    triangles = []
    for i in range(cells):
        for j in range(cells):
            if (i, j) in holes:
                continue
            a, b, c, d = i * side + j, (i + 1) * side + j, (i + 1) * side + j + 1, i * side + j + 1
            triangles += [(a, b, c), (a, c, d)]
    triangles = np.array(triangles)
    used, triangles = np.unique(triangles, return_inverse=True)
    triangles = triangles.reshape(-1, 3)
    sides = np.sort(np.concatenate([triangles[:, [0, 1]], triangles[:, [1, 2]], triangles[:, [0, 2]]]), axis=1)
    edges = np.unique(sides, axis=0)
    points = (grid[used] / cells * 1.3 - 0.65).astype(np.float32)
    return points, edges.T.astype(np.int64), triangles.T.astype(np.int64)


def heatmap(fig, ax, image, label, cmap="viridis", symmetric=False, extent=(0, 360, -1, 1)):
    """`image` (threshold x direction) drawn with thresholds upward, and a labelled colour bar."""
    limits = {}
    if symmetric:
        limit = max(1.0, float(np.abs(image).max()))
        limits = {"vmin": -limit, "vmax": limit}
    shown = ax.imshow(image, origin="lower", aspect="auto", extent=extent, cmap=cmap, interpolation="nearest", **limits)
    ax.set_xlabel(ANGLE_AXIS)
    ax.set_ylabel(THRESHOLD_AXIS)
    ax.set_xticks(range(0, 361, 90))
    fig.colorbar(shown, ax=ax, label=label)


def plane_axes(ax, title):
    ax.set_xlim(-1, 1), ax.set_ylim(-1, 1), ax.set_aspect("equal")
    ax.set_xlabel("x"), ax.set_ylabel("y")
    ax.set_title(title)


def sublevel_line(ax, degrees, t):
    """The direction at `degrees` (an arrow) and the line of height t across it: the transform at
    (t, direction) counts what lies on the side opposite the arrow."""
    v = np.array([np.sin(np.radians(degrees)), np.cos(np.radians(degrees))])
    ax.annotate("", xy=0.9 * v, xytext=(0, 0), arrowprops={"arrowstyle": "->", "color": "tab:red", "lw": 1.5})
    ax.text(*(0.95 * v), f"θ = {degrees}°", color="tab:red", ha="left", va="bottom")
    along = np.array([v[1], -v[0]])
    ends = np.array([t * v - 3 * along, t * v + 3 * along])
    ax.plot(*ends.T, color="tab:red", ls="--", lw=1)
    ax.fill(*np.concatenate([ends, ends[::-1] - 3 * v]).T, color="tab:red", alpha=0.08, lw=0)
    ax.text(0.03, 0.03, f"shaded: heights below t = {t},\ncounted at (t = {t}, θ = {degrees}°)",
            transform=ax.transAxes, color="tab:red", fontsize=8)


def draw_step():
    nh = np.zeros((1, 1), np.float32) + np.float32(0.2)
    batch = np.zeros(1, np.int64)
    lin = kelvano.generate_lin(1.0, 401)
    fig, (left, right) = plt.subplots(1, 2, figsize=(10, 3.8), layout="constrained")
    for scale in (5.0, 20.0, 50.0, 200.0):
        step = kelvano.compute_ect_points_forward(nh, batch, lin, 1, scale)[0, :, 0]
        bump = kelvano.compute_ect_points_derivative_forward(nh, batch, lin, 1, scale)[0, :, 0]
        left.plot(lin, step, label=f"scale = {scale:g}")
        right.plot(lin, bump, label=f"scale = {scale:g}")
    for ax in (left, right):
        ax.axvline(0.2, color="0.5", ls=":", lw=1)
        ax.set_xlabel("threshold t (the node's height h = 0.2)")
    left.axhline(0.5, color="0.5", ls=":", lw=1)
    left.set_ylabel("step s = sigmoid(scale (t - h))")
    left.set_title("point transform: one node's step")
    right.set_ylabel("bump (1 - s) s")
    right.set_title("derivative transform: one node's bump")
    left.legend(loc="upper left")
    save(fig, "step.png")


def draw_points(points, v, lin):
    nh = kelvano.compute_node_heights(points, v)
    batch = np.zeros(len(points), np.int64)
    ect = kelvano.compute_ect_points_forward(nh, batch, lin, 1, 50.0)[0]
    fig, (shape, transform) = plt.subplots(1, 2, figsize=(10, 4), layout="constrained", width_ratios=[1, 1.5])
    shape.scatter(*points.T, s=12)
    sublevel_line(shape, 60, 0.2)
    plane_axes(shape, f"{len(points)} points")
    heatmap(fig, transform, ect, "points below t (smoothed count)")
    transform.set_title("compute_ect_points_forward, scale 50")
    save(fig, "points.png")


def draw_derivative(points, v, lin):
    nh = kelvano.compute_node_heights(points, v)
    batch = np.zeros(len(points), np.int64)
    ect = kelvano.compute_ect_points_derivative_forward(nh, batch, lin, 1, 100.0)[0]
    fig, ax = plt.subplots(figsize=(7, 4), layout="constrained")
    heatmap(fig, ax, ect, "sum of the nodes' bumps (1 - s) s", cmap="magma")
    ax.set_title("compute_ect_points_derivative_forward of the same points, scale 100")
    save(fig, "derivative.png")


def draw_graph(v, lin):
    # A hexagon (one cycle) with a path hanging from it, and a separate short path.
    ring = 0.55 * np.stack([np.sin(np.arange(6) * np.pi / 3), np.cos(np.arange(6) * np.pi / 3)], axis=1)
    tail = np.array([[0.0, -0.75], [0.0, -0.95]])
    path = np.array([[0.6, 0.6], [0.75, 0.35], [0.9, 0.1]])
    points = np.concatenate([ring, tail, path]).astype(np.float32)
    edges = np.array([[0, 1, 2, 3, 4, 5, 3, 6, 8, 9], [1, 2, 3, 4, 5, 0, 6, 7, 9, 10]], np.int64)
    nh = kelvano.compute_node_heights(points, v)
    ect = kelvano.compute_ect_edges_forward(nh, np.zeros(len(points), np.int64), edges, lin, 1, 200.0)[0]
    fig, (shape, transform) = plt.subplots(1, 2, figsize=(10, 4), layout="constrained", width_ratios=[1, 1.5])
    for a, b in edges.T:
        shape.plot(*points[[a, b]].T, color="0.45", lw=1)
    shape.scatter(*points.T, s=16, zorder=2)
    plane_axes(shape, f"graph: {len(points)} nodes, {edges.shape[1]} edges, V - E = {len(points) - edges.shape[1]}")
    heatmap(fig, transform, ect, "nodes - edges below t (V - E)", cmap="RdBu_r", symmetric=True)
    transform.set_title("compute_ect_edges_forward, scale 200")
    save(fig, "graph.png")


def draw_mesh(v, lin):
    points, edges, faces = holed_mesh()
    nh = kelvano.compute_node_heights(points, v)
    batch = np.zeros(len(points), np.int64)
    ect = kelvano.compute_ect_faces_forward(nh, batch, edges, faces, lin, 1, 200.0)[0]
    euler = len(points) - edges.shape[1] + faces.shape[1]
    fig, (shape, transform) = plt.subplots(1, 2, figsize=(10, 4), layout="constrained", width_ratios=[1, 1.5])
    shape.add_collection(PolyCollection(points[faces.T], facecolor="lightsteelblue", edgecolor="0.4", lw=0.6))
    plane_axes(shape, f"mesh with two holes: V - E + F = {euler}")
    heatmap(fig, transform, ect, "nodes - edges + faces below t", cmap="RdBu_r", symmetric=True)
    transform.set_title("compute_ect_faces_forward, scale 200")
    save(fig, "mesh.png")


def draw_channels(points, v, lin):
    nh = kelvano.compute_node_heights(points, v)
    batch = np.zeros(len(points), np.int64)
    channels = (np.arange(len(points)) >= 30).astype(np.int64)  # the band is channel 0, the cluster 1
    ect = kelvano.compute_ect_channels_forward(nh, batch, channels, lin, 1, 2, 500.0)
    fig, axes = plt.subplots(1, 3, figsize=(14, 4), layout="constrained", width_ratios=[1, 1.4, 1.4])
    for c, colour in enumerate(("tab:blue", "tab:orange")):
        axes[0].scatter(*points[channels == c].T, s=12, color=colour, label=f"channel {c}")
        # ect[object, direction, threshold, channel]: transposed to threshold x direction.
        heatmap(fig, axes[c + 1], ect[0, :, :, c].T, f"channel {c} points below t")
        axes[c + 1].set_title(f"channel {c}: ect[0, :, :, {c}].T")
    axes[0].legend(loc="upper left")
    plane_axes(axes[0], "points in two channels")
    fig.suptitle("compute_ect_channels_forward, scale 500: result [object, direction, threshold, channel]")
    save(fig, "channels.png")


def draw_counts(points, v):
    resolution = 16
    nh = kelvano.compute_node_heights(points, v)
    counts = kelvano.compute_fast_ect(nh, resolution)
    # Row k counts the heights below t_k = -1 + 2 (k + 1) / R, the top of cell k.
    tops = -1 + 2 * (np.arange(resolution) + 1) / resolution
    column = DIRECTIONS // 6  # 60 degrees
    heights = nh[:, column]
    smooth = kelvano.compute_ect_points_forward(
        nh[:, [column]], np.zeros(len(points), np.int64), tops.astype(np.float32), 1, 500.0
    )[0, :, 0]
    fig, (transform, one) = plt.subplots(1, 2, figsize=(12, 4), layout="constrained", width_ratios=[1.5, 1])
    heatmap(fig, transform, counts, "points below t_k (count)")
    transform.set_ylabel("threshold: row k spans cell k, up to t_k")
    transform.set_title(f"compute_fast_ect, resolution R = {resolution}")
    t = np.linspace(-1, 1, 801)
    one.plot(t, (heights[None, :] < t[:, None]).sum(axis=1), color="0.6", lw=1, label="points below t")
    one.plot(tops, counts[:, column], "o", ms=7, mfc="none", label="compute_fast_ect, row k at t_k")
    one.plot(tops, smooth, ".", label="smoothed point transform at t_k, scale 500")
    one.plot(heights, np.zeros(len(points)), "|", color="k", ms=12, label="the heights")
    one.set_xlabel("threshold t_k = -1 + 2 (k + 1) / R")
    one.set_ylabel("points below t")
    one.set_title("one direction: θ = 60°")
    one.legend(loc="upper left", fontsize=8)
    save(fig, "counting.png")


def draw_directions():
    fig = plt.figure(figsize=(10, 4.4), layout="constrained")
    plane = fig.add_subplot(1, 2, 1)
    v = kelvano.generate_2d_directions(8)
    for i, (x, y) in enumerate(v.T):
        plane.annotate("", xy=(x, y), xytext=(0, 0), arrowprops={"arrowstyle": "->", "lw": 1.3})
        plane.text(1.17 * x, 1.17 * y, f"{i}: {45 * i}°", ha="center", va="center", fontsize=9)
    plane.set_xlim(-1.4, 1.4), plane.set_ylim(-1.4, 1.4), plane.set_aspect("equal")
    plane.set_xlabel("x (row 0: sin θ)"), plane.set_ylabel("y (row 1: cos θ)")
    plane.set_title("generate_2d_directions(8): column i at θ = 360° i / 8")
    space = fig.add_subplot(1, 2, 2, projection="3d")
    v = kelvano.generate_multiview_directions(18, 3)
    for columns, colour, name in ((range(0, 6), "tab:blue", "columns 0-5, plane (0, 1): x-y"),
                                  (range(6, 12), "tab:orange", "columns 6-11, plane (0, 2): x-z"),
                                  (range(12, 18), "tab:green", "columns 12-17, plane (1, 2): y-z")):
        for n, j in enumerate(columns):
            space.quiver(0, 0, 0, *v[:, j], color=colour, label=name if n == 0 else None, arrow_length_ratio=0.12)
    space.set_xlim(-1, 1), space.set_ylim(-1, 1), space.set_zlim(-1, 1)
    space.set_xticks([-1, 0, 1]), space.set_yticks([-1, 0, 1]), space.set_zticks([-1, 0, 1])
    space.set_xlabel("x"), space.set_ylabel("y"), space.set_zlabel("z")
    space.set_title("generate_multiview_directions(18, 3)")
    space.legend(loc="upper left", fontsize=8)
    space.view_init(25, -55)
    save(fig, "directions.png")


def draw_constructions():
    """A small image as the two complexes of kelvano_shapes.cubical_ect, in its coordinates (array
    axis 0 is x, axis 1 is y), with the Euler characteristic of each."""
    image = np.array([[1, 1, 1, 0, 0],
                      [1, 0, 1, 0, 0],
                      [1, 1, 1, 0, 0],
                      [0, 0, 0, 1, 1],
                      [0, 0, 0, 1, 1]], np.uint8)
    n0, n1 = image.shape
    v = kelvano.generate_2d_directions(4)
    fig, axes = plt.subplots(1, 2, figsize=(10, 4.8))
    for ax, construction in zip(axes, ("top", "vertex")):
        chi = kelvano_shapes.cubical_ect(image[None], v, np.array([1.0], np.float32), construction=construction)[0, 0, 0]
        grid = kelvano_shapes.cubical_coordinates(image.shape, construction)
        if construction == "top":
            corners = grid.reshape(n0 + 1, n1 + 1, 2)
            squares = [corners[[i, i + 1, i + 1, i], [j, j, j + 1, j + 1]] for i, j in zip(*np.nonzero(image))]
            ax.add_collection(PolyCollection(squares, facecolor="tab:blue", alpha=0.35, edgecolor="tab:blue"))
            used = np.zeros((n0 + 1, n1 + 1), bool)
            for i, j in zip(*np.nonzero(image)):
                used[i:i + 2, j:j + 2] = True
            ax.plot(*corners[used].T, "o", color="tab:blue", ms=5)
            title = "top: each pixel a closed square (8-connected)"
        else:
            centres = grid.reshape(n0, n1, 2)
            on = image != 0
            blocks = on[:-1, :-1] & on[1:, :-1] & on[:-1, 1:] & on[1:, 1:]
            squares = [centres[[i, i + 1, i + 1, i], [j, j, j + 1, j + 1]] for i, j in zip(*np.nonzero(blocks))]
            ax.add_collection(PolyCollection(squares, facecolor="tab:orange", alpha=0.35, edgecolor="none"))
            for (di, dj) in ((1, 0), (0, 1)):
                pairs = on[: n0 - di, : n1 - dj] & on[di:, dj:]
                for i, j in zip(*np.nonzero(pairs)):
                    ax.plot(*np.stack([centres[i, j], centres[i + di, j + dj]]).T, color="tab:orange", lw=2)
            ax.plot(*centres[on].T, "o", color="tab:orange", ms=6)
            for i, j in zip(*np.nonzero(on)):
                ax.text(*centres[i, j] + 0.03, f"{i},{j}", fontsize=7, color="0.35")
            title = "vertex: each pixel a vertex (4-connected)"
        ax.set_xlim(-0.6, 0.6), ax.set_ylim(-0.6, 0.6), ax.set_aspect("equal")
        ax.set_xlabel("x (array axis 0)"), ax.set_ylabel("y (array axis 1)")
        ax.set_title(f"{title}\nEuler characteristic {chi}", fontsize=10)
    fig.tight_layout()
    save(fig, "constructions.png")


def main():
    points = cloud(np.random.default_rng(3))
    v = kelvano.generate_2d_directions(DIRECTIONS)
    lin = kelvano.generate_lin(1.0, RESOLUTION)
    draw_step()
    draw_directions()
    draw_points(points, v, lin)
    draw_derivative(points, v, lin)
    draw_graph(v, lin)
    draw_mesh(v, lin)
    draw_channels(points, v, lin)
    draw_counts(points, v)
    draw_constructions()


if __name__ == "__main__":
    main()
