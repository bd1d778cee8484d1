"""Voxel volumes classified by their Euler characteristic transforms.

Makes four classes of solids with trimesh at random sizes and rotations and voxelises them: solid
balls, solid tori, hollow spherical shells (the voxels of the surface only) and solid boxes of
random proportions. Writes each volume to a NIfTI (.nii.gz) or TIFF stack (.tif) file, loads them
back with `load_volume`, and scores an `ECTVectorizer` (exact transforms of the voxels as closed
cubes, along 3-D directions) + logistic regression pipeline by stratified cross-validation. The
solids are turned at random, so the pipeline sorts each threshold's values over the directions,
as examples/meshes.py does.

Balls and boxes are both one convex piece, whose every sublevel set is one piece too: their
transforms differ only in where along each direction the solid begins, which the box's corners
spread and the ball keeps even.

    pip install ".[shapes]" && python examples/volumes.py [--output volumes.png]
"""
import argparse
import pathlib
import tempfile
import time

import nibabel
import numpy as np
import tifffile
import trimesh
from scipy.spatial.transform import Rotation
from sklearn.linear_model import LogisticRegression
from sklearn.model_selection import StratifiedKFold, cross_val_score
from sklearn.pipeline import make_pipeline
from sklearn.preprocessing import FunctionTransformer, StandardScaler

from kelvano_shapes import ECTVectorizer, load_volume

# Each class: a mesh of unit size from a random source, and whether its voxels are filled.
CLASSES = {
    "ball": (lambda rng: trimesh.creation.icosphere(subdivisions=3), True),
    "torus": (lambda rng: trimesh.creation.torus(major_radius=0.7, minor_radius=rng.uniform(0.2, 0.35)), True),
    "shell": (lambda rng: trimesh.creation.icosphere(subdivisions=3), False),
    "box": (lambda rng: trimesh.creation.box(extents=rng.uniform(0.8, 2.0, 3)), True),
}
FORMATS = (".nii.gz", ".tif")


def voxelise(make, filled, rng, pitch):
    """A volume (uint8, 0 or 1) of one solid of the class, scaled by a random factor and turned
    at random, voxelised at `pitch`."""
    mesh = make(rng)
    turn = np.eye(4)
    turn[:3, :3] = Rotation.random(random_state=rng).as_matrix() * rng.uniform(0.6, 1.2)
    mesh.apply_transform(turn)
    voxels = mesh.voxelized(pitch)
    return (voxels.fill() if filled else voxels).matrix.astype(np.uint8)


def write_volume(path, volume, pitch):
    """One volume to NIfTI or to an ImageJ TIFF stack, with its voxel size in millimetres."""
    if path.name.endswith(".nii.gz"):
        nibabel.save(nibabel.Nifti1Image(volume, np.diag([pitch, pitch, pitch, 1.0])), path)
    else:
        tifffile.imwrite(path, volume, imagej=True, resolution=(1 / pitch, 1 / pitch),
                         metadata={"axes": "ZYX", "spacing": pitch, "unit": "mm"})


def write_volumes(folder, per_class, pitch, rng):
    """Writes per_class volumes of each class, alternating the formats; returns the paths and
    their class labels."""
    paths, labels = [], []
    for label, (name, (make, filled)) in enumerate(CLASSES.items()):
        for k in range(per_class):
            path = folder / f"{name}_{k}{FORMATS[k % len(FORMATS)]}"
            write_volume(path, voxelise(make, filled, rng, pitch), pitch)
            paths.append(path)
            labels.append(label)
    return paths, np.array(labels)


def sort_over_directions(features, resolution):
    """Each row's values at every threshold in increasing order over the directions."""
    curves = features.reshape(len(features), resolution, -1)
    return np.sort(curves, axis=2).reshape(len(features), -1)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--per-class", type=int, default=40, help="volumes of each class")
    parser.add_argument("--pitch", type=float, default=0.06, help="voxel size (the solids are about 2 across)")
    parser.add_argument("--folds", type=int, default=5)
    parser.add_argument("--directions", type=int, default=64)
    parser.add_argument("--resolution", type=int, default=32)
    parser.add_argument("--output", default="volumes.png", help="where to write the figure (PNG)")
    args = parser.parse_args()

    started = time.perf_counter()
    with tempfile.TemporaryDirectory() as folder:
        paths, labels = write_volumes(pathlib.Path(folder), args.per_class, args.pitch, np.random.default_rng(0))
        volumes = [load_volume(path) for path in paths]
    sizes = np.array([volume.pixels.size for volume in volumes])
    print(f"{len(volumes)} volumes loaded from {', '.join(FORMATS)} files, {sizes.min()} to {sizes.max()} voxels, "
          f"made in {time.perf_counter() - started:.1f} s")
    vectorizer = ECTVectorizer(kind="exact", n_directions=args.directions, resolution=args.resolution)
    unturned = FunctionTransformer(sort_over_directions, kw_args={"resolution": args.resolution})
    model = make_pipeline(vectorizer, unturned, StandardScaler(), LogisticRegression(max_iter=2000))
    folds = StratifiedKFold(args.folds, shuffle=True, random_state=0)
    started = time.perf_counter()
    scores = cross_val_score(model, volumes, labels, cv=folds)
    print(
        f"{len(CLASSES)} classes, {args.directions} directions x {args.resolution} thresholds: "
        f"accuracy {scores.mean():.3f} +- {scores.std():.3f} ({args.folds}-fold stratified cross-validation, "
        f"{time.perf_counter() - started:.1f} s)"
    )
    draw(volumes, labels, vectorizer.fit(volumes), args.output)
    print(f"figure: {args.output}")


def draw(volumes, labels, vectorizer, output):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    from kelvano_shapes.plot import plot_image_and_transform

    shown = [int(np.flatnonzero(labels == label)[0]) for label in range(len(CLASSES))]
    ects = vectorizer.transform([volumes[k] for k in shown]).reshape(len(shown), vectorizer.resolution, -1)
    figure = plt.figure(figsize=(16, 3.4 * len(shown)), layout="constrained")
    grid = figure.add_gridspec(len(shown), 4, width_ratios=[1, 1, 1, 1.8])
    for row, (k, ect) in enumerate(zip(shown, ects)):
        axes = [figure.add_subplot(grid[row, column]) for column in range(4)]
        plot_image_and_transform(volumes[k], ect, vectorizer.thresholds_, vectorizer.directions_, axes)
        axes[0].set_ylabel(f"{list(CLASSES)[labels[k]]}\n\n{axes[0].get_ylabel()}")
    figure.savefig(output, dpi=70)
    plt.close(figure)


if __name__ == "__main__":
    main()
