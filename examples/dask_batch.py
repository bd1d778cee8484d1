"""Transforms of a large stack of point clouds, chunk by chunk on a Dask cluster.

The stack is a dask array of clouds (B x N x P) chunked along the clouds; every chunk is made on a
worker from its own seed and goes through kelvano.compute_ect_batch_parallel there. The gathered
transforms (B x resolution x directions) are then checked against one call over the whole stack
in this process: they must be equal bit for bit, since every cloud is computed on its own.

    pip install ".[dask]"
    python examples/dask_batch.py                                  # a LocalCluster here
    python examples/dask_batch.py --scheduler tcp://10.0.0.5:8786  # a running cluster

Workers of a real cluster need kelvano installed. Its node-height product picks its vector
instructions at run time, so the last bits can differ between processor kinds: the equality holds
when the workers run on the same kind of processor as this process.
"""
import argparse
import functools
import operator
import time

import dask
import dask.array as da
import numpy as np
from dask.distributed import Client, LocalCluster

import kelvano


def make_chunk(seed, index, count, points, dim):
    """`count` clouds of `points` Gaussian points in `dim` dimensions, each scaled into the unit
    ball; a pure function of its arguments, so any machine makes the same chunk."""
    x = np.random.default_rng([seed, index]).normal(size=(count, points, dim))
    x /= np.linalg.norm(x, axis=2).max(axis=1)[:, None, None]
    return x.astype(np.float32)


def clouds(seed, count, points, dim, chunk):
    """The stack as a lazy dask array whose chunks are made where they are computed."""
    sizes = [min(chunk, count - start) for start in range(0, count, chunk)]
    blocks = [
        da.from_delayed(dask.delayed(make_chunk)(seed, i, size, points, dim), (size, points, dim), np.float32)
        for i, size in enumerate(sizes)
    ]
    return da.concatenate(blocks, axis=0)


def ordinary_failures(function):
    """`function` with every failure turned into an ordinary exception. A dask worker reports a
    task's Exception to the client, but kelvano's InternalFailure derives from BaseException (like
    SystemExit): the worker does not catch it as a task error and the client waits forever. So the
    task raises it again as a RuntimeError carrying its type and message."""

    @functools.wraps(function)
    def call(*args, **kwargs):
        try:
            return function(*args, **kwargs)
        except (Exception, KeyboardInterrupt, SystemExit):
            raise
        except BaseException as failure:  # noqa: BLE001 - that is the point
            raise RuntimeError(f"{type(failure).__qualname__}: {failure}") from None

    return call


def check_stack(x, v, resolution):
    """The shape and dtype checks of ect_stack, made before any task is built."""
    if getattr(x, "ndim", None) != 3 or x.dtype != np.float32:
        raise ValueError(f"x must be a float32 stack of clouds (B x N x P), got {getattr(x, 'dtype', type(x))} "
                         f"of shape {getattr(x, 'shape', None)}")
    if not isinstance(v, np.ndarray) or v.ndim != 2 or v.dtype != np.float32:
        raise ValueError(f"v must be a float32 NumPy array of directions (P x M), got {getattr(v, 'dtype', type(v))}"
                         f" of shape {getattr(v, 'shape', None)}")
    if x.shape[2] != v.shape[0]:
        raise ValueError(f"the clouds have {x.shape[2]} coordinates but the directions have {v.shape[0]}")
    if operator.index(resolution) < 1:
        raise ValueError(f"resolution must be at least 1, got {resolution}")


def ect_stack(x, v, radius, resolution, scale=50.0):
    """Transforms of a dask array of clouds (B x N x P float32, chunked along B) with directions
    `v` (a P x M float32 NumPy array): a dask array B x resolution x M. Shapes and dtypes are
    checked here with ValueError; a failure inside a task reaches the client as an ordinary
    exception (see ordinary_failures)."""
    check_stack(x, v, resolution)
    x = x.rechunk({1: -1, 2: -1})  # whole clouds in every chunk
    return x.map_blocks(
        ordinary_failures(lambda block: kelvano.compute_ect_batch_parallel(block, v, radius, resolution, scale)),
        dtype=np.float32,
        chunks=(x.chunks[0], (resolution,), (v.shape[1],)),
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--scheduler", help="address of a running scheduler (default: start a LocalCluster)")
    parser.add_argument("--workers", type=int, default=2, help="LocalCluster worker processes")
    parser.add_argument("--threads-per-worker", type=int, default=1, help="LocalCluster threads per worker")
    parser.add_argument("--clouds", type=int, default=2048)
    parser.add_argument("--points", type=int, default=128)
    parser.add_argument("--dim", type=int, default=3)
    parser.add_argument("--directions", type=int, default=64)
    parser.add_argument("--resolution", type=int, default=64)
    parser.add_argument("--chunk", type=int, default=128, help="clouds per chunk")
    parser.add_argument("--seed", type=int, default=0)
    args = parser.parse_args()

    if args.scheduler:
        client = Client(args.scheduler)
    else:
        # Each worker's kelvano pool gets as many threads as the worker has, so that the
        # workers do not oversubscribe the cores between them.
        cluster = LocalCluster(
            n_workers=args.workers,
            threads_per_worker=args.threads_per_worker,
            processes=True,
            host="127.0.0.1",
            dashboard_address=None,
            env={"OMP_NUM_THREADS": str(args.threads_per_worker)},
        )
        client = Client(cluster)
    with client:
        v = kelvano.generate_uniform_directions(args.directions, args.dim, args.seed)
        x = clouds(args.seed, args.clouds, args.points, args.dim, args.chunk)
        started = time.perf_counter()
        result = ect_stack(x, v, 1.0, args.resolution).compute()
        seconds = time.perf_counter() - started
        workers = len(client.scheduler_info()["workers"])
    if not args.scheduler:
        cluster.close()

    whole = np.concatenate([make_chunk(args.seed, i, block, args.points, args.dim)
                            for i, block in enumerate(x.chunks[0])])
    single = kelvano.compute_ect_batch_parallel(whole, v, 1.0, args.resolution)
    same = result.shape == single.shape and np.array_equal(result.view(np.uint32), single.view(np.uint32))
    print(f"{args.clouds} transforms of shape {result.shape[1:]} in {x.numblocks[0]} chunks on {workers} workers"
          f" in {seconds:.2f} s")
    print("bit-identical to the single-process run" if same else "DIFFERENT from the single-process run")
    raise SystemExit(0 if same else 1)


if __name__ == "__main__":
    main()
