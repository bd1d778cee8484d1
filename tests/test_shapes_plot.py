"""Plots: each returns its Axes, with axes and colour bars labelled in the user's terms."""
import matplotlib
import numpy as np
import pytest

import kelvano

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

from kelvano_shapes import Image  # noqa: E402
from kelvano_shapes.plot import (  # noqa: E402
    plot_directions,
    plot_image,
    plot_image_and_transform,
    plot_shape,
    plot_shape_and_transform,
    plot_transform,
)


@pytest.fixture(autouse=True)
def close_figures():
    yield
    plt.close("all")


def test_2d_transform_is_drawn_by_angle_from_plus_y():
    directions = kelvano.generate_2d_directions(4)[:, ::-1]  # angles 270, 180, 90, 0
    ect = np.arange(12.0).reshape(3, 4)
    ax = plot_transform(ect, kelvano.generate_lin(1.0, 3), directions, label="counts")
    assert "θ from +y toward +x: (sin θ, cos θ)" in ax.get_xlabel()
    assert ax.get_ylabel().startswith("threshold")
    mesh = ax.collections[0]
    # Columns are drawn by increasing angle: the last given direction (angle 0) comes first.
    np.testing.assert_array_equal(mesh.get_array().reshape(3, 4)[:, 0], ect[:, 3])
    np.testing.assert_allclose(mesh.get_coordinates()[0, :, 0], [-45, 45, 135, 225, 315], atol=1e-4)
    assert ax.figure.axes[-1].get_ylabel() == "counts"  # the colour bar


def test_multiview_transform_names_its_coordinate_planes():
    directions = kelvano.generate_multiview_directions(10, 3)
    ax = plot_transform(np.zeros((2, 10)), kelvano.generate_lin(1.0, 2), directions)
    assert [t.get_text() for t in ax.texts] == ["xy-plane", "xz-plane", "yz-plane"]
    assert [t.get_position()[0] for t in ax.texts] == [1.5, 5.0, 8.0]  # columns 0-3, 4-6, 7-9


def test_other_directions_are_listed_under_their_index():
    directions = kelvano.generate_uniform_directions(3, 3, 0)
    ax = plot_transform(np.zeros((2, 3)), kelvano.generate_lin(1.0, 2), directions)
    first = ax.get_xticklabels()[0].get_text()
    assert first == "0\n" + "\n".join(f"{c:.2f}" for c in directions[:, 0])  # one component per line
    with pytest.raises(ValueError, match=r"ect must be \(threshold, direction\) = \(2, 3\), got \(3, 2\)"):
        plot_transform(np.zeros((3, 2)), kelvano.generate_lin(1.0, 2), directions)


@pytest.mark.parametrize("dim", [2, 3])
def test_shape_beside_transform_and_directions_in_2d_and_3d(dim):
    points = np.random.default_rng(0).normal(size=(6, dim))
    shape = (points, np.array([[0, 1, 2], [1, 2, 0]]), np.array([[0], [1], [2]]))
    directions = kelvano.generate_uniform_directions(5, dim, 0)
    shape_ax, ect_ax = plot_shape_and_transform(shape, np.zeros((4, 5)), kelvano.generate_lin(1.0, 4), directions)
    assert shape_ax.figure is ect_ax.figure and (shape_ax.name == "3d") == (dim == 3)
    assert plot_directions(directions).name == ("3d" if dim == 3 else "rectilinear")
    with pytest.raises(ValueError, match="plot_shape draws shapes in 2-D or 3-D, got 4 coordinates"):
        plot_shape(np.zeros((2, 4)))


@pytest.mark.parametrize("layout", ["alone", "beside its shape"])
def test_listed_directions_neither_overlap_nor_leave_the_figure(layout):
    directions = kelvano.generate_uniform_directions(64, 3, 0)
    ect, lin = np.zeros((16, 64)), kelvano.generate_lin(1.0, 16)
    if layout == "alone":
        ax = plot_transform(ect, lin, directions)
    else:
        ax = plot_shape_and_transform(np.eye(3), ect, lin, directions)[1]
    ax.figure.canvas.draw()  # lays the figure out
    renderer = ax.figure.canvas.get_renderer()
    boxes = [label.get_window_extent(renderer) for label in ax.get_xticklabels() if label.get_text()]
    assert len(boxes) == 4
    assert not any(left.overlaps(right) for left, right in zip(boxes, boxes[1:]))
    for box in [*boxes, ax.xaxis.label.get_window_extent(renderer)]:
        assert box.y0 >= 0 and box.x0 >= 0 and box.x1 <= ax.figure.bbox.x1


@pytest.mark.parametrize(
    "shape",
    [np.random.default_rng(1).normal(size=(5, 3)), np.empty((0, 3)), np.empty((0, 2)), np.ones((4, 3))],
    ids=["3-D cloud without edges", "no 3-D points", "no 2-D points", "one location"],
)
def test_shapes_without_edges_or_points_are_drawn(shape):
    ax = plot_shape(shape)
    assert ax.name == ("3d" if shape.shape[1] == 3 else "rectilinear")
    ax.figure.canvas.draw()


def test_a_transform_of_no_thresholds_is_refused():
    with pytest.raises(ValueError, match=r"^plot_transform draws at least one threshold and one direction, got ect of shape \(0, 3\)$"):
        plot_transform(np.zeros((0, 3)), np.zeros(0), np.eye(3))


def test_an_image_is_drawn_as_seen_beside_its_transform():
    image = np.arange(12.0).reshape(3, 4)
    directions = kelvano.generate_2d_directions(8)
    image_ax, ect_ax = plot_image_and_transform(image, np.zeros((5, 8)), kelvano.generate_lin(1.0, 5), directions)
    assert image_ax.figure is ect_ax.figure
    np.testing.assert_array_equal(image_ax.images[0].get_array(), image)  # rows downward, as imshow shows them
    assert (image_ax.get_xlabel(), image_ax.get_ylabel()) == ("axis 1 → (θ = 0°)", "axis 0 ↓ (θ = 90°)")
    assert "θ from +y toward +x" in ect_ax.get_xlabel()


def test_a_volume_is_drawn_as_its_three_middle_slices_in_the_proportions_of_its_spacing():
    volume = np.random.default_rng(2).random((3, 4, 5))
    directions = kelvano.generate_multiview_directions(6, 3)
    *slices, ect_ax = plot_image_and_transform(
        Image(volume, (1.0, 2.0, 4.0)), np.zeros((2, 6)), kelvano.generate_lin(1.0, 2), directions
    )
    assert [ax.get_title() for ax in slices] == ["axis 0 = 1 of 3", "axis 1 = 2 of 4", "axis 2 = 2 of 5"]
    for ax, middle in zip(slices, [volume[1], volume[:, 2], volume[:, :, 2]]):
        np.testing.assert_array_equal(ax.images[0].get_array(), middle)
    # Rows along axis 1 (2 mm) and columns along axis 2 (4 mm): a pixel half as tall as wide.
    assert [ax.get_aspect() for ax in slices] == [0.5, 0.25, 0.5]
    assert [t.get_text() for t in ect_ax.texts] == ["xy-plane", "xz-plane", "yz-plane"]


@pytest.mark.parametrize(
    "image, axes, message",
    [
        (np.zeros(4), None, "plot_image draws images of 2 axes and volumes of 3, got shape (4,)"),
        (np.zeros((2, 2, 2)), 1, "plot_image draws an image in 1 Axes and a volume in 3, got 1 Axes for 3 axes"),
    ],
)
def test_what_plot_image_cannot_draw_is_refused(image, axes, message):
    with pytest.raises(ValueError) as raised:
        plot_image(image, None if axes is None else plt.figure().subplots(1, axes, squeeze=False)[0])
    assert str(raised.value) == message
