"""Features of image and volume datasets larger than memory, chunk by chunk on a Dask cluster.

Every task transforms its own images with a copy of a fitted `ECTVectorizer`, one native call per
image shape on the worker's cores, and each image's transform depends on that image alone: the
gathered features are the bits that one process gives for the whole dataset. Failures are
ordinary exceptions (kelvano_shapes' functions raise nothing else), which the workers report to
the client as soon as a task fails. dask (the ``dask`` extra) is imported with this module.
"""
import copy

import dask
import dask.array as da
import numpy as np
from sklearn.utils.validation import check_is_fitted

from kelvano_shapes.image_io import load_volume


def transform_array(vectorizer, images):
    """The features of a dask array of images (N x n0 x n1) or volumes (N x n0 x n1 x n2) with a
    vectorizer fitted on images: a dask array N x features of the vectorizer's `dtype`.

    Each chunk of images is transformed where it is computed (chunks are first made to hold
    whole images; chunk along N to bound a task's memory). Out-of-range warnings stay in the
    workers' logs: set `out_of_range="raise"` to stop at the first such image.

    Examples
    --------
    >>> import dask.array as da
    >>> from kelvano_shapes import ECTVectorizer
    >>> from kelvano_shapes.dask import transform_array
    >>> images = da.zeros((10, 8, 8), dtype=np.uint8, chunks=(4, 8, 8))
    >>> vectorizer = ECTVectorizer(input="images", kind="exact", n_directions=4, resolution=3).fit(np.ones((1, 8, 8)))
    >>> features = transform_array(vectorizer, images)
    >>> features.shape, features.chunks[0]
    ((10, 12), (4, 4, 2))
    >>> float(features.sum().compute())  # the empty images: nothing anywhere
    0.0
    """
    worker = _worker_copy(vectorizer)
    if not isinstance(images, da.Array) or images.ndim not in (3, 4):
        raise ValueError(
            "images must be a dask array of images (N x n0 x n1) or volumes (N x n0 x n1 x n2), got "
            f"{type(images).__name__} of shape {getattr(images, 'shape', None)}"
        )
    if images.ndim - 1 != vectorizer.n_dims_:
        raise ValueError(f"the images have {images.ndim - 1} axes, but the vectorizer was fitted on {vectorizer.n_dims_}")
    images = images.rechunk({axis: -1 for axis in range(1, images.ndim)})
    width = len(worker.get_feature_names_out())
    dtype = np.dtype(worker.dtype)
    return images.map_blocks(
        _features,
        worker,
        width,
        dtype=dtype,
        chunks=(images.chunks[0], (width,)),
        drop_axis=list(range(2, images.ndim)),
        meta=np.empty((0, 0), dtype),
    )


def transform_files(vectorizer, paths, loader=load_volume):
    """The features of the images in the files of a dask bag of paths, each partition loaded by
    `loader` (`load_volume`, or `load_image` for images) and transformed on the worker that
    computes it: a dask array N x features of the vectorizer's `dtype`, in the bag's order.

    Only the paths travel to the workers, and a task holds one partition's images: choose the
    bag's partitions to bound a task's memory. The number of rows of each partition is unknown
    until it is computed (NaN in the array's chunks; `compute_chunk_sizes()` finds them). A file
    that cannot be read fails its task with the loader's exception, which names the file.

    Examples
    --------
    >>> import tempfile
    >>> import dask.bag as db
    >>> from kelvano_shapes import ECTVectorizer
    >>> from kelvano_shapes.dask import transform_files
    >>> vectorizer = ECTVectorizer(input="images", kind="exact", n_directions=4, resolution=3)
    >>> vectorizer = vectorizer.fit(np.ones((1, 4, 4, 4)))
    >>> with tempfile.TemporaryDirectory() as folder:
    ...     paths = [f"{folder}/{k}.npy" for k in range(3)]
    ...     for path in paths:
    ...         np.save(path, np.ones((4, 4, 4), np.uint8))
    ...     features = transform_files(vectorizer, db.from_sequence(paths, npartitions=2)).compute()
    >>> features.reshape(3, 3, 4)[:, -1]  # a solid block: one piece
    array([[1., 1., 1., 1.],
           [1., 1., 1., 1.],
           [1., 1., 1., 1.]], dtype=float32)
    """
    worker = _worker_copy(vectorizer)
    width = len(worker.get_feature_names_out())
    dtype = np.dtype(worker.dtype)
    # One key for the vectorizer, which every task then shares.
    shared = dask.delayed(worker, pure=True)
    parts = [dask.delayed(_features_of_files)(part, loader, shared, width) for part in paths.to_delayed()]
    return da.concatenate([da.from_delayed(part, (np.nan, width), dtype=dtype) for part in parts])


def _worker_copy(vectorizer):
    """A copy of a vectorizer fitted on images that reads every array as images and shows no
    progress bar (it runs on workers)."""
    check_is_fitted(vectorizer)
    if vectorizer.input_ != "images":
        raise ValueError(f"the vectorizer must be fitted on images, not {vectorizer.input_}")
    worker = copy.deepcopy(vectorizer)
    return worker.set_params(input="images", verbose=0)


def _features(images, vectorizer, width):
    """The features of one chunk of images (a chunk may hold none)."""
    if not len(images):
        return np.empty((0, width), vectorizer.dtype)
    return vectorizer.transform(images)


def _features_of_files(paths, loader, vectorizer, width):
    return _features([loader(path) for path in paths], vectorizer, width)
