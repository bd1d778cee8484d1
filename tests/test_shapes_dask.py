"""Image and volume datasets featurised on a Dask cluster of worker processes: the bits of one
process, and failures that reach the client."""
import re

import dask.array as da
import dask.bag as db
import numpy as np
import pytest
from dask.distributed import Client, LocalCluster
from sklearn.exceptions import NotFittedError

from kelvano_shapes import ECTVectorizer, load_volume
from kelvano_shapes.dask import transform_array, transform_files

# Every wait on the cluster is bounded, so that a task that never reports fails the test instead
# of hanging it.
TIMEOUT = 120


@pytest.fixture(scope="module")
def client():
    # Worker processes, as on a real cluster: the vectorizer and the loader travel pickled. Each
    # worker's kelvano pool gets one thread, as the worker has.
    with LocalCluster(
        n_workers=2,
        threads_per_worker=1,
        processes=True,
        host="127.0.0.1",
        dashboard_address=None,
        env={"OMP_NUM_THREADS": "1"},
    ) as cluster, Client(cluster) as client:
        yield client


def volumes(rng, count, shape):
    values = rng.integers(1, 10, (count, *shape)) * (rng.random((count, *shape)) < 0.4)
    return values.astype(np.float32)


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and a.tobytes() == b.tobytes()


@pytest.mark.parametrize(
    "params",
    [{"kind": "exact"}, {"kind": "sect", "construction": "vertex"}, {"kind": "exact", "weighted": True}, {"kind": "ecc"}],
    ids=["exact", "sect", "weighted", "ecc"],
)
def test_a_dask_array_of_volumes_gives_the_bits_of_one_process(client, params):
    stack = volumes(np.random.default_rng(1), 13, (5, 4, 6))
    vectorizer = ECTVectorizer(input="images", n_directions=7, resolution=9, **params).fit(stack[:5])
    features = transform_array(vectorizer, da.from_array(stack, chunks=(4, 2, 4, 6)))  # split images are joined
    assert features.chunks == ((4, 4, 4, 1), (len(vectorizer.get_feature_names_out()),))
    assert same_bits(client.compute(features).result(timeout=TIMEOUT), vectorizer.transform(stack))


def write_volumes(folder, rng):
    """Volumes of two sizes in the three formats load_volume reads; their paths."""
    import nibabel
    import tifffile

    paths = []
    for k, volume in enumerate(list(volumes(rng, 4, (5, 4, 6))) + list(volumes(rng, 3, (6, 6, 6)))):
        path = folder / f"volume{k}{('.npy', '.nii.gz', '.tif')[k % 3]}"
        if path.suffix == ".npy":
            np.save(path, volume)
        elif path.suffix == ".tif":
            tifffile.imwrite(path, volume)
        else:
            nibabel.save(nibabel.Nifti1Image(volume, np.eye(4)), path)
        paths.append(str(path))
    return paths


def test_files_loaded_on_the_workers_give_the_bits_of_one_process(client, tmp_path):
    paths = write_volumes(tmp_path, np.random.default_rng(2))
    loaded = [load_volume(path) for path in paths]
    vectorizer = ECTVectorizer(input="images", kind="exact", n_directions=5, resolution=6).fit(loaded)
    features = transform_files(vectorizer, db.from_sequence(paths, npartitions=3))
    assert same_bits(client.compute(features).result(timeout=TIMEOUT), vectorizer.transform(loaded))


@pytest.mark.parametrize(
    "name, content, error, message",
    [
        ("broken.nii.gz", b"not a volume", ValueError, "{path}: not a readable NIfTI volume"),
        ("missing.npy", None, FileNotFoundError, "[Errno 2] No such file or directory: '{path}'"),
    ],
)
def test_a_bad_file_fails_the_computation_at_the_client(client, tmp_path, name, content, error, message):
    paths = write_volumes(tmp_path, np.random.default_rng(3))
    bad = tmp_path / name
    if content is not None:
        bad.write_bytes(content)
    paths.insert(4, str(bad))
    vectorizer = ECTVectorizer(input="images", kind="exact", n_directions=3, resolution=4).fit(np.ones((1, 2, 2, 2)))
    future = client.compute(transform_files(vectorizer, db.from_sequence(paths, npartitions=4)))
    with pytest.raises(error, match="^" + re.escape(message.format(path=bad))):
        future.result(timeout=TIMEOUT)


def fitted(X, **params):
    return ECTVectorizer(kind="exact", n_directions=2, resolution=3, **params).fit(X)


@pytest.mark.parametrize(
    "vectorizer, images, error, message",
    [
        (ECTVectorizer(), da.zeros((2, 3, 3)), NotFittedError, None),
        (fitted([np.zeros((3, 2))]), da.zeros((2, 3, 3)), ValueError, "the vectorizer must be fitted on images, not shapes"),
        (fitted(np.ones((1, 3, 3)), input="images"), np.zeros((2, 3, 3)), ValueError, "images must be a dask array of images (N x n0 x n1) or volumes (N x n0 x n1 x n2), got ndarray of shape (2, 3, 3)"),
        (fitted(np.ones((1, 3, 3)), input="images"), da.zeros((2, 3)), ValueError, "images must be a dask array of images (N x n0 x n1) or volumes (N x n0 x n1 x n2), got Array of shape (2, 3)"),
        (fitted(np.ones((1, 3, 3)), input="images"), da.zeros((2, 3, 3, 3)), ValueError, "the images have 3 axes, but the vectorizer was fitted on 2"),
    ],
)
def test_arguments_are_checked_before_any_task_is_built(vectorizer, images, error, message):
    with pytest.raises(error) as raised:
        transform_array(vectorizer, images)
    assert message is None or str(raised.value) == message


def test_the_workers_copy_leaves_the_callers_vectorizer_alone():
    vectorizer = fitted(np.ones((1, 3, 3)), input="images", verbose=1)
    before = vectorizer.get_params()
    transform_array(vectorizer, da.zeros((2, 3, 3)))
    assert vectorizer.get_params() == before
