"""Pairwise distances between transforms."""
import numbers
from concurrent.futures import ThreadPoolExecutor

import numpy as np
from joblib import effective_n_jobs
from scipy.spatial.distance import cdist

# Rows of A per task: large enough that each task's work dwarfs handing it out.
_ROWS_PER_TASK = 64


def ect_distances(A, B=None, metric="euclidean", n_jobs=None):
    """Pairwise distances between the transforms in `A` and those in `B` (or `A` itself),
    as a float64 matrix of shape (len(A), len(B)).

    Each transform may have any shape (a (threshold, direction) array, an `ECTVectorizer` row,
    a SECT); all are flattened and compared entry by entry. `metric` is any metric name of
    SciPy's `cdist` ("euclidean", "cityblock", "chebyshev" (the largest difference), "cosine",
    ...). "euclidean" and "sqeuclidean" use ``|a|^2 + |b|^2 - 2 a.b`` with one matrix product, on
    all of NumPy's BLAS threads, after scaling A and B by one power of two that brings their
    largest entry near 1 (exact, and it keeps the squares from overflowing or vanishing):
    absolute errors are about 1e-7 times the norms, and with B=None the diagonal is exactly 0.
    Other metrics run `cdist` on blocks of rows of `A` on `n_jobs` threads (SciPy computes
    without the interpreter lock).

    `n_jobs` means what it means in scikit-learn: None is 1 unless a `joblib.parallel_config`
    (or `parallel_backend`) context sets another count, -1 is every CPU, -2 all but one, and so
    on.

    Examples
    --------
    >>> from kelvano_shapes import ect_distances
    >>> transforms = np.array([[[0, 1], [1, 2]], [[0, 1], [1, 1]], [[3, 3], [3, 3]]])
    >>> ect_distances(transforms)
    array([[0.    , 1.    , 4.2426],
           [1.    , 0.    , 4.5826],
           [4.2426, 4.5826, 0.    ]])
    >>> ect_distances(transforms[:1], transforms, metric="cityblock")
    array([[0., 1., 8.]])
    """
    workers = _workers(n_jobs)
    A = _flat("A", A)
    B = A if B is None else _flat("B", B)
    if A.shape[1] != B.shape[1]:
        raise ValueError(f"A and B hold transforms of different sizes: {A.shape[1]} and {B.shape[1]} values")
    if metric in ("euclidean", "sqeuclidean"):
        return _euclidean(A, B, squared=metric == "sqeuclidean")
    blocks = [A[start : start + _ROWS_PER_TASK] for start in range(0, len(A), _ROWS_PER_TASK)]
    if len(blocks) <= 1 or workers == 1:
        return cdist(A, B, metric)
    with ThreadPoolExecutor(workers) as pool:
        return np.concatenate(list(pool.map(lambda rows: cdist(rows, B, metric), blocks)))


def _euclidean(A, B, squared):
    # Squares of entries beyond about 1e154 overflow and of entries below 1e-154 vanish: the
    # products run on A and B divided by the power of two nearest their largest entry (exact,
    # but for entries some 1e-300 times smaller than it), and the distances are scaled back.
    largest = max(np.max(np.abs(A), initial=0.0), np.max(np.abs(B), initial=0.0))
    exponent = int(np.frexp(largest)[1]) if 0 < largest < np.inf else 0
    same = B is A
    A = np.ldexp(A, -exponent)
    B = A if same else np.ldexp(B, -exponent)
    squares = np.einsum("ij,ij->i", A, A)
    others = squares if same else np.einsum("ij,ij->i", B, B)
    distances = np.maximum(squares[:, None] + others[None, :] - 2.0 * (A @ B.T), 0.0)
    if same:
        np.fill_diagonal(distances, 0.0)
    if squared:
        return np.ldexp(distances, 2 * exponent)
    return np.ldexp(np.sqrt(distances, out=distances), exponent)


def _workers(n_jobs):
    """The thread count of `n_jobs` in scikit-learn's sense."""
    if n_jobs is not None and (not isinstance(n_jobs, numbers.Integral) or isinstance(n_jobs, bool) or n_jobs == 0):
        raise ValueError(f"n_jobs must be None or a nonzero integer (-1: every CPU), got {n_jobs!r}")
    return effective_n_jobs(n_jobs)


def _flat(name, transforms):
    array = np.asarray(transforms, dtype=np.float64)
    if array.ndim < 1 or len(array) == 0:
        raise ValueError(f"{name} must hold at least one transform, got shape {array.shape}")
    return array.reshape(len(array), -1)
