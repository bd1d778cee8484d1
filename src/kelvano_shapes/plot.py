"""Plots of shapes, images, directions and transforms (matplotlib). Every function draws into the
Axes it is given (or a new figure's) and returns the Axes it drew in."""
import matplotlib.pyplot as plt
import numpy as np
from matplotlib.collections import LineCollection, PolyCollection

from kelvano_shapes.image_io import Image
from kelvano_shapes.io import as_shape

AXIS_NAMES = "xyzw"
ANGLE_CONVENTION = "θ from +y toward +x: (sin θ, cos θ)"
# Direction columns to write out below the axis of a transform over 3-D or higher directions.
LISTED_DIRECTIONS = 4


def plot_transform(ect, thresholds, directions, ax=None, label="Euler characteristic", cmap="RdBu_r"):
    """One transform, laid out (threshold, direction), as an image: thresholds upward, directions
    across, and a colour bar named `label`.

    For 2-D directions the horizontal axis is the direction's angle θ in degrees, measured from
    +y toward +x, since kelvano's 2-D directions are (sin θ, cos θ) (`generate_2d_directions`
    starts at +y); columns are drawn in the order of their angles. For 3-D or higher
    directions it is the direction's index: when every direction lies in a coordinate plane
    (`generate_multiview_directions`) the runs of each plane are named above the image,
    otherwise a few directions' vectors are written under their indices.
    """
    ect = np.asarray(ect)
    thresholds, directions = np.asarray(thresholds, np.float64), np.asarray(directions, np.float64)
    if ect.shape != (len(thresholds), directions.shape[1]):
        raise ValueError(
            f"ect must be (threshold, direction) = ({len(thresholds)}, {directions.shape[1]}), got {ect.shape}"
        )
    if ect.size == 0:
        raise ValueError(f"plot_transform draws at least one threshold and one direction, got ect of shape {ect.shape}")
    ax = ax or _new_axes()
    if len(directions) == 2:
        angles = np.degrees(np.arctan2(directions[0], directions[1])) % 360
        order = np.argsort(angles, kind="stable")
        columns, ect = angles[order], ect[:, order]
        ax.set_xlabel(f"direction angle θ (degrees)\n{ANGLE_CONVENTION}")
        ax.set_xticks(np.arange(0, 361, 90))
    else:
        columns = np.arange(directions.shape[1], dtype=np.float64)
        ax.set_xlabel("direction index")
    limit = max(1.0, float(np.nanmax(np.abs(ect), initial=0.0)))
    image = ax.pcolormesh(
        _edges(columns), _edges(thresholds), ect, cmap=cmap, vmin=-limit, vmax=limit, shading="flat"
    )
    ax.set_ylabel("threshold (height)")
    if len(directions) > 2:
        _name_directions(ax, directions)
    ax.figure.colorbar(image, ax=ax, label=label)
    return ax


def _new_axes(**options):
    """Axes on a new figure whose layout makes room for every label (a transform's direction
    labels take several lines)."""
    return plt.figure(layout="constrained").add_subplot(**options)


def _edges(centres):
    """Cell boundaries around sorted cell centres: midpoints, and half a step past each end."""
    if len(centres) == 1:
        return np.array([centres[0] - 0.5, centres[0] + 0.5])
    middle = (centres[1:] + centres[:-1]) / 2
    return np.concatenate([[2 * centres[0] - middle[0]], middle, [2 * centres[-1] - middle[-1]]])


def _multiview_planes(directions):
    """The coordinate plane (a pair of axes) of each column if `directions` is exactly
    `kelvano.generate_multiview_directions` for its size, else None. That generator gives the
    planes in the order of itertools.combinations, each an equal run of columns, the first
    (count mod planes) one column longer."""
    import itertools

    import kelvano

    dim, count = directions.shape
    planes = list(itertools.combinations(range(dim), 2))
    if dim < 2 or not np.array_equal(directions, kelvano.generate_multiview_directions(count, dim)):
        return None
    sizes = [count // len(planes) + (k < count % len(planes)) for k in range(len(planes))]
    return [plane for plane, size in zip(planes, sizes) for _ in range(size)]


def _name_directions(ax, directions):
    planes = _multiview_planes(directions)
    if planes is not None:
        runs = np.flatnonzero([True] + [a != b for a, b in zip(planes, planes[1:])] + [True])
        for start, stop in zip(runs[:-1], runs[1:]):
            name = "".join(AXIS_NAMES[k] if k < 4 else f"x{k}" for k in planes[start]) + "-plane"
            ax.text((start + stop - 1) / 2, 1.01, name, transform=ax.get_xaxis_transform(), ha="center", va="bottom")
            if start:
                ax.axvline(start - 0.5, color="k", lw=0.8)
        ax.set_xlabel("direction index, by coordinate plane")
        return
    shown = np.unique(np.linspace(0, directions.shape[1] - 1, LISTED_DIRECTIONS).round().astype(int))
    # One component per line: a label is then as narrow as one number, where a written-out
    # vector is wider than a quarter of a narrow axis and runs into its neighbours.
    labels = [f"{k}\n" + "\n".join(f"{c:.2f}" for c in directions[:, k]) for k in shown]
    ax.set_xticks(shown, labels, fontsize="small")
    axes = ", ".join(AXIS_NAMES[: len(directions)]) if len(directions) <= 4 else "coordinates"
    ax.set_xlabel(f"direction index, with the direction's {axes} below it")


def plot_directions(directions, ax=None):
    """Directions as points on the unit circle (2-D, with the angle convention stated and θ = 0
    marked) or the unit sphere (3-D, where `ax` must be a 3-D Axes)."""
    directions = np.asarray(directions, np.float64)
    if len(directions) == 2:
        ax = ax or _new_axes()
        circle = np.linspace(0, 2 * np.pi, 361)
        ax.plot(np.cos(circle), np.sin(circle), color="0.75", lw=0.8)
        ax.scatter(directions[0], directions[1], s=12, color="tab:red", zorder=3)
        ax.annotate("", xy=(0, 1), xytext=(0, 0), arrowprops={"arrowstyle": "->", "color": "k"})
        ax.text(0.05, 0.5, "θ = 0", va="center")
        ax.set_title(f"{directions.shape[1]} directions; {ANGLE_CONVENTION}", fontsize="medium")
        ax.set_aspect("equal")
        ax.set_xlabel("x"), ax.set_ylabel("y")
        return ax
    if len(directions) != 3:
        raise ValueError(f"plot_directions draws 2-D or 3-D directions, got {len(directions)} rows")
    ax = ax or _new_axes(projection="3d")
    u, w = np.meshgrid(np.linspace(0, 2 * np.pi, 25), np.linspace(0, np.pi, 13))
    ax.plot_wireframe(np.cos(u) * np.sin(w), np.sin(u) * np.sin(w), np.cos(w), color="0.85", lw=0.5)
    ax.scatter(*directions, s=12, color="tab:red", depthshade=False)
    ax.set_xlabel("x"), ax.set_ylabel("y"), ax.set_zlabel("z")
    ax.set_box_aspect((1, 1, 1))
    ax.set_title(f"{directions.shape[1]} directions on the unit sphere", fontsize="medium")
    return ax


def plot_shape(shape, ax=None, color="tab:blue"):
    """A point cloud, graph or triangle mesh in 2-D or 3-D (anything `as_shape` takes); for 3-D
    shapes `ax` must be a 3-D Axes."""
    points, edges, faces = as_shape(shape)
    dim = points.shape[1]
    if dim not in (2, 3):
        raise ValueError(f"plot_shape draws shapes in 2-D or 3-D, got {dim} coordinates")
    if dim == 2:
        ax = ax or _new_axes()
        ax.add_collection(PolyCollection(points[faces.T], color=color, alpha=0.3, lw=0))
        ax.add_collection(LineCollection(points[edges.T], color="0.45", lw=0.8, zorder=1))
        ax.scatter(*points.T, s=9, color=color, zorder=2)
        ax.set_aspect("equal")
        ax.autoscale_view()
        return ax
    ax = ax or _new_axes(projection="3d")
    if faces.shape[1]:
        ax.plot_trisurf(*points.T, triangles=faces.T, color=color, edgecolor="0.3", lw=0.2, alpha=0.85)
    else:
        from mpl_toolkits.mplot3d.art3d import Line3DCollection

        if edges.shape[1]:  # matplotlib cannot place a collection of no lines
            ax.add_collection3d(Line3DCollection(points[edges.T], color="0.45", lw=0.8))
        ax.scatter(*points.T, s=9, color=color)
    if len(points):  # a shape of no points keeps matplotlib's limits
        low, high = points.min(axis=0), points.max(axis=0)
        # A shape at one location has no extent to frame: it gets a box of side 1.
        middle, half = (low + high) / 2, float(np.max(high - low)) / 2 or 0.5
        ax.set_xlim(middle[0] - half, middle[0] + half)
        ax.set_ylim(middle[1] - half, middle[1] + half)
        ax.set_zlim(middle[2] - half, middle[2] + half)
    ax.set_box_aspect((1, 1, 1))
    ax.set_xlabel("x"), ax.set_ylabel("y"), ax.set_zlabel("z")
    return ax


def plot_shape_and_transform(shape, ect, thresholds, directions, axes=None, label="Euler characteristic"):
    """A shape beside its transform: returns the two Axes (shape, transform). `axes` is a pair
    of Axes to draw in (the first 3-D for a 3-D shape); by default a new figure holds both."""
    if axes is None:
        figure = plt.figure(figsize=(10, 4), layout="constrained")
        dim = as_shape(shape).points.shape[1]
        axes = (figure.add_subplot(1, 2, 1, **({"projection": "3d"} if dim == 3 else {})), figure.add_subplot(1, 2, 2))
    plot_shape(shape, axes[0])
    plot_transform(ect, thresholds, directions, axes[1], label=label)
    return axes


def plot_image(image, axes=None, cmap="gray_r"):
    """An image (a 2-D array or an `Image`) in one Axes, or a volume (3-D) as its three middle
    slices, one across each axis, in three Axes; returns the Axes as a tuple.

    Images are drawn as they are usually seen, array axis 0 downward and axis 1 to the right,
    and the labels say where kelvano's direction angle points: θ = 0 is +axis 1 (a 2-D
    direction is (sin θ, cos θ), so its component along axis 1 is cos θ), θ = 90° is +axis 0.
    An `Image`'s spacing sets the pixels' proportions. `axes` is one Axes for an image, three
    for a volume; by default a new figure holds them.
    """
    pixels, spacing = _pixels_and_spacing(image)
    if axes is None:
        figure = plt.figure(figsize=(4 * (1 if pixels.ndim == 2 else 3), 4), layout="constrained")
        axes = figure.subplots(1, 1 if pixels.ndim == 2 else 3, squeeze=False)[0]
    axes = np.atleast_1d(axes)
    if len(axes) != (1 if pixels.ndim == 2 else 3):
        raise ValueError(
            f"plot_image draws an image in 1 Axes and a volume in 3, got {len(axes)} Axes for {pixels.ndim} axes"
        )
    if pixels.ndim == 2:
        _draw_pixels(axes[0], pixels, (0, 1), spacing, cmap)
        axes[0].set_xlabel("axis 1 → (θ = 0°)")
        axes[0].set_ylabel("axis 0 ↓ (θ = 90°)")
        axes[0].set_title(f"{pixels.shape[0]} x {pixels.shape[1]} pixels", fontsize="medium")
        return tuple(axes)
    for across, ax in enumerate(axes):
        middle = pixels.shape[across] // 2
        shown = tuple(k for k in range(3) if k != across)
        _draw_pixels(ax, np.take(pixels, middle, axis=across), shown, spacing, cmap)
        ax.set_xlabel(f"axis {shown[1]} →")
        ax.set_ylabel(f"axis {shown[0]} ↓")
        ax.set_title(f"axis {across} = {middle} of {pixels.shape[across]}", fontsize="medium")
    return tuple(axes)


def plot_image_and_transform(image, ect, thresholds, directions, axes=None, label="Euler characteristic"):
    """An image beside its transform, or a volume's three middle slices beside it (see
    `plot_image`): returns the Axes, the transform's last. `axes` holds 2 (image) or 4 (volume)
    Axes to draw in; by default a new figure holds them."""
    pixels, _ = _pixels_and_spacing(image)
    if axes is None:
        slices = 1 if pixels.ndim == 2 else 3
        figure = plt.figure(figsize=(4 * slices + 6, 4), layout="constrained")
        axes = figure.subplots(1, slices + 1, gridspec_kw={"width_ratios": [1] * slices + [1.6]})
    *image_axes, transform_ax = axes
    plot_image(image, image_axes)
    plot_transform(ect, thresholds, directions, transform_ax, label=label)
    return (*image_axes, transform_ax)


def _pixels_and_spacing(image):
    """The pixels (2 or 3 axes) and spacing (None: square pixels) of an array or an `Image`."""
    pixels, spacing = (image.pixels, image.spacing) if isinstance(image, Image) else (image, None)
    pixels = np.asarray(pixels)
    if pixels.ndim not in (2, 3):
        raise ValueError(f"plot_image draws images of 2 axes and volumes of 3, got shape {pixels.shape}")
    return pixels, spacing


def _draw_pixels(ax, pixels, shown, spacing, cmap):
    """One 2-D array of pixels whose rows run along array axis shown[0] and columns along
    shown[1], in the proportions of their spacing along those axes."""
    aspect = 1.0 if spacing is None else spacing[shown[0]] / spacing[shown[1]]
    ax.imshow(pixels, cmap=cmap, aspect=aspect, interpolation="nearest")
