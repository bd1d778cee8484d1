"""Handwritten digits classified by the Euler characteristic transforms of their images.

scikit-learn's 8 x 8 digits go to `ECTVectorizer` as images: each non-zero pixel a closed square
("top": pixels that touch at a corner are connected) or a vertex ("vertex": only pixels side by
side are), the exact transform along evenly spaced directions in the plane, with each cell
counted once or weighted by its grey level. A kernel support vector classifier on the
standardised transforms is scored by stratified cross-validation, for each construction and
weighting.

    pip install ".[shapes]" && python examples/digits.py [--output digits.png]
"""
import argparse
import time

import numpy as np
from sklearn.datasets import load_digits
from sklearn.model_selection import StratifiedKFold, cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import StandardScaler
from sklearn.svm import SVC

from kelvano_shapes import ECTVectorizer

CONSTRUCTIONS = ("top", "vertex")
WEIGHTINGS = {False: "pixels counted", True: "weighted by grey level"}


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
    folds = StratifiedKFold(args.folds, shuffle=True, random_state=0)
    print(
        f"{len(images)} digits of 8 x 8 pixels, {args.directions} directions x {args.resolution} thresholds, "
        f"{args.folds}-fold stratified cross-validation:"
    )
    for weighted, weighting in WEIGHTINGS.items():
        for construction in CONSTRUCTIONS:
            vectorizer = ECTVectorizer(
                input="images",
                kind="exact",
                construction=construction,
                weighted=weighted,
                directions="2d",
                n_directions=args.directions,
                resolution=args.resolution,
            )
            started = time.perf_counter()
            scores = cross_val_score(make_pipeline(vectorizer, StandardScaler(), SVC(C=10)), images, labels, cv=folds)
            print(
                f"  {construction!r:<8} {weighting:<22}: accuracy {scores.mean():.3f} +- {scores.std():.3f} "
                f"({time.perf_counter() - started:.1f} s)"
            )
    best = ECTVectorizer(
        input="images", kind="exact", weighted=True, directions="2d", n_directions=args.directions,
        resolution=args.resolution,
    )
    draw(images, labels, best.fit(images), args.output)
    print(f"figure: {args.output}")


def draw(images, labels, vectorizer, output):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from kelvano_shapes.plot import plot_image_and_transform

    shown = [int(np.flatnonzero(labels == digit)[0]) for digit in (0, 1, 8) if np.any(labels == digit)]
    ects = vectorizer.transform(images[shown]).reshape(len(shown), vectorizer.resolution, -1)
    figure = plt.figure(figsize=(11, 3.6 * len(shown)), layout="constrained")
    grid = figure.add_gridspec(len(shown), 2, width_ratios=[1, 1.9])
    for row, (k, ect) in enumerate(zip(shown, ects)):
        axes = figure.add_subplot(grid[row, 0]), figure.add_subplot(grid[row, 1])
        plot_image_and_transform(images[k], ect, vectorizer.thresholds_, vectorizer.directions_, axes,
                                 label="Euler characteristic,\nweighted by grey level")
        axes[0].set_title(f"digit {labels[k]} (grey levels 0 .. 16)", fontsize="medium")
    figure.savefig(output, dpi=80)
    plt.close(figure)


if __name__ == "__main__":
    main()
