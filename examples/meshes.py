"""Mesh files classified by their Euler characteristic transforms.

Writes a few classes of triangle meshes (spheres, tori, boxes, cylinders, each randomly
stretched, turned and jittered) to OFF, OBJ, PLY and STL files with trimesh, loads them back
with `load_mesh`, and scores an `ECTVectorizer` + logistic regression pipeline by stratified
cross-validation. The meshes are turned at random, so the pipeline sorts each threshold's values
over the directions: what remains does not depend on which direction saw what.

    pip install ".[shapes]" && python examples/meshes.py [--output meshes.png]
"""
import argparse
import pathlib
import tempfile

import numpy as np
import trimesh
from scipy.spatial.transform import Rotation
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import StratifiedKFold, cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import FunctionTransformer, StandardScaler

from kelvano_shapes import ECTVectorizer, load_mesh

CLASSES = {
    "sphere": lambda: trimesh.creation.icosphere(subdivisions=2),
    "torus": lambda: trimesh.creation.torus(major_radius=0.7, minor_radius=0.3, major_sections=24, minor_sections=12),
    "box": lambda: trimesh.creation.box(extents=(1.4, 1.4, 1.4)).subdivide().subdivide(),
    "cylinder": lambda: trimesh.creation.cylinder(radius=0.6, height=1.6, sections=24),
}
FORMATS = (".off", ".obj", ".ply", ".stl")


def write_meshes(folder, per_class, rng):
    """Writes per_class randomly deformed meshes of each class, cycling through the formats;
    returns the paths and their class labels."""
    paths, labels = [], []
    for label, make in enumerate(CLASSES.values()):
        for k in range(per_class):
            mesh = make()
            stretch = np.diag(np.append(rng.uniform(0.7, 1.3, 3), 1.0))
            turn = np.eye(4)
            turn[:3, :3] = Rotation.random(random_state=rng).as_matrix()
            mesh.apply_transform(turn @ stretch)
            mesh.vertices += rng.normal(scale=0.02, size=mesh.vertices.shape)
            path = folder / f"{list(CLASSES)[label]}_{k}{FORMATS[k % len(FORMATS)]}"
            mesh.export(path)
            paths.append(path)
            labels.append(label)
    return paths, np.array(labels)


def sort_over_directions(features, resolution):
    """Each row's values at every threshold in increasing order over the directions."""
    curves = features.reshape(len(features), resolution, -1)
    return np.sort(curves, axis=2).reshape(len(features), -1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--per-class", type=int, default=40, help="meshes of each class")
    parser.add_argument("--folds", type=int, default=5)
    parser.add_argument("--directions", type=int, default=64)
    parser.add_argument("--resolution", type=int, default=32)
    parser.add_argument("--output", default="meshes.png", help="where to write the figure (PNG)")
    args = parser.parse_args()

    with tempfile.TemporaryDirectory() as folder:
        paths, labels = write_meshes(pathlib.Path(folder), args.per_class, np.random.default_rng(0))
        shapes = [load_mesh(path) for path in paths]
    sizes = np.array([[len(s.points), s.edges.shape[1], s.faces.shape[1]] for s in shapes])
    print(f"{len(shapes)} meshes loaded from {', '.join(FORMATS)} files, {sizes.min(0)[0]} to {sizes.max(0)[0]} vertices")
    vectorizer = ECTVectorizer(n_directions=args.directions, resolution=args.resolution, scale=20.0)
    unturned = FunctionTransformer(sort_over_directions, kw_args={"resolution": args.resolution})
    model = make_pipeline(vectorizer, unturned, StandardScaler(), LogisticRegression(max_iter=2000))
    folds = StratifiedKFold(args.folds, shuffle=True, random_state=0)
    scores = cross_val_score(model, shapes, labels, cv=folds)
    print(
        f"{len(CLASSES)} classes, {args.directions} directions x {args.resolution} thresholds: "
        f"accuracy {scores.mean():.3f} +- {scores.std():.3f} ({args.folds}-fold stratified cross-validation)"
    )
    draw(shapes, labels, vectorizer.fit(shapes), args.output)
    print(f"figure: {args.output}")


def draw(shapes, labels, vectorizer, output):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from kelvano_shapes.plot import plot_shape_and_transform

    first = [int(np.flatnonzero(labels == label)[0]) for label in range(len(CLASSES))]
    ects = vectorizer.transform([shapes[k] for k in first]).reshape(len(first), vectorizer.resolution, -1)
    figure = plt.figure(figsize=(12, 3.6 * len(first)), layout="constrained")
    for row, (k, ect) in enumerate(zip(first, ects)):
        axes = (figure.add_subplot(len(first), 2, 2 * row + 1, projection="3d"), figure.add_subplot(len(first), 2, 2 * row + 2))
        plot_shape_and_transform(shapes[k], ect, vectorizer.thresholds_, vectorizer.directions_, axes,
                                 label="smoothed Euler characteristic")
        axes[0].set_title(list(CLASSES)[labels[k]])
    figure.savefig(output, dpi=80)
    plt.close(figure)


if __name__ == "__main__":
    main()
