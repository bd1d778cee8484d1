"""Pairwise distances between transforms."""
import os
from concurrent.futures import ThreadPoolExecutor

import numpy as np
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
    all of NumPy's BLAS threads: absolute errors are about 1e-7 times the norms, and with
    B=None the diagonal is exactly 0. Other metrics run `cdist` on blocks of rows of `A` on
    `n_jobs` threads (default: every CPU; SciPy computes without the interpreter lock).
    """
    A = _flat("A", A)
    B = A if B is None else _flat("B", B)
    if A.shape[1] != B.shape[1]:
        raise ValueError(f"A and B hold transforms of different sizes: {A.shape[1]} and {B.shape[1]} values")
    if metric in ("euclidean", "sqeuclidean"):
        squares = np.einsum("ij,ij->i", A, A)
        others = squares if B is A else np.einsum("ij,ij->i", B, B)
        distances = np.maximum(squares[:, None] + others[None, :] - 2.0 * (A @ B.T), 0.0)
        if B is A:
            np.fill_diagonal(distances, 0.0)
        return np.sqrt(distances, out=distances) if metric == "euclidean" else distances
    blocks = [A[start : start + _ROWS_PER_TASK] for start in range(0, len(A), _ROWS_PER_TASK)]
    if len(blocks) <= 1:
        return cdist(A, B, metric)
    with ThreadPoolExecutor(n_jobs or os.cpu_count()) as pool:
        return np.concatenate(list(pool.map(lambda rows: cdist(rows, B, metric), blocks)))


def _flat(name, transforms):
    array = np.asarray(transforms, dtype=np.float64)
    if array.ndim < 1 or len(array) == 0:
        raise ValueError(f"{name} must hold at least one transform, got shape {array.shape}")
    return array.reshape(len(array), -1)
