"""Handwritten digits classified by their Euler characteristic transforms.

scikit-learn's 8 x 8 digits become surfaces: each pixel a vertex at its position in the plane,
raised by its grey level, the pixel grid cut into triangles. `ECTVectorizer` turns every surface
into its smoothed transform along 3-D directions, inside a scikit-learn `Pipeline` with a kernel
support vector classifier, scored by stratified cross-validation.

    pip install ".[shapes]" && python examples/digits.py [--output digits.png]
"""
import argparse

import numpy as np
from sklearn.datasets import load_digits
from sklearn.model_selection import StratifiedKFold, cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVC

from kelvano_shapes import ECTVectorizer, edges_of_faces

SIDE = 8  # pixels per side of a digit image
HEIGHT = 4.0  # height of a full-intensity pixel, in pixel widths
MAX_INTENSITY = 16.0


def pixel_grid():
    """The plane positions of the pixels (centred on the image, row 0 at the top) and the grid's
    triangles, two per square of four neighbouring pixels, with their edges."""
    rows, columns = np.mgrid[0:SIDE, 0:SIDE]
    plane = np.stack([columns.ravel() - (SIDE - 1) / 2, (SIDE - 1) / 2 - rows.ravel()], axis=1)
    corner = (rows[:-1, :-1] * SIDE + columns[:-1, :-1]).ravel()
    right, below, across = corner + 1, corner + SIDE, corner + SIDE + 1
    faces = np.concatenate([[corner, right, across], [corner, below, across]], axis=1)
    return plane, edges_of_faces(faces), faces


def surfaces(images):
    """Each image as (points, edges, faces): the pixel grid raised by the grey levels."""
    plane, edges, faces = pixel_grid()
    heights = images.reshape(len(images), -1, 1) * (HEIGHT / MAX_INTENSITY)
    return [(np.concatenate([plane, height], axis=1), edges, faces) for height in heights]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", type=int, default=None, help="use the first SAMPLES digits (default: all 1797)")
    parser.add_argument("--folds", type=int, default=5)
    parser.add_argument("--directions", type=int, default=64)
    parser.add_argument("--resolution", type=int, default=16)
    parser.add_argument("--output", default="digits.png", help="where to write the figure (PNG)")
    args = parser.parse_args()

    digits = load_digits()
    images, labels = digits.images[: args.samples], digits.target[: args.samples]
    shapes = surfaces(images)
    vectorizer = ECTVectorizer(
        n_directions=args.directions, resolution=args.resolution, scale=2.0, centre=False, radius=7.0
    )
    model = make_pipeline(vectorizer, StandardScaler(), SVC(C=10))
    folds = StratifiedKFold(args.folds, shuffle=True, random_state=0)
    scores = cross_val_score(model, shapes, labels, cv=folds)
    print(
        f"{len(shapes)} digits, {args.directions} directions x {args.resolution} thresholds: "
        f"accuracy {scores.mean():.3f} +- {scores.std():.3f} ({args.folds}-fold stratified cross-validation)"
    )
    draw(images, labels, shapes, vectorizer.fit(shapes), args.output)
    print(f"figure: {args.output}")


def draw(images, labels, shapes, vectorizer, output):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from kelvano_shapes.plot import plot_shape, plot_transform

    shown = [int(np.flatnonzero(labels == digit)[0]) for digit in (0, 1, 8) if np.any(labels == digit)]
    ects = vectorizer.transform([shapes[k] for k in shown]).reshape(len(shown), vectorizer.resolution, -1)
    figure = plt.figure(figsize=(15, 4.2 * len(shown)), layout="constrained")
    # The layout does not see how far a 3-D Axes' z label reaches: the extra space between the
    # columns keeps it off the transform's threshold label.
    figure.get_layout_engine().set(wspace=0.06)
    grid = figure.add_gridspec(len(shown), 3, width_ratios=[1, 1.2, 1.8])
    for row, (k, ect) in enumerate(zip(shown, ects)):
        image = figure.add_subplot(grid[row, 0])
        image.imshow(images[k], cmap="gray_r")
        image.set_title(f"digit {labels[k]} (8 x 8 grey levels)")
        image.set_axis_off()
        surface = plot_shape(shapes[k], figure.add_subplot(grid[row, 1], projection="3d"))
        surface.set_zlabel("height")
        surface.set_title("as a surface: height = grey level / 4")
        plot_transform(ect, vectorizer.thresholds_, vectorizer.directions_, figure.add_subplot(grid[row, 2]),
                       label="smoothed Euler characteristic")
    figure.savefig(output, dpi=80)
    plt.close(figure)


if __name__ == "__main__":
    main()
