"""Where `ECTVectorizer.transform` spends its time on images: kelvano's native calls against
everything else.

10,000 images of 28 x 28 pixels (seeded blobs of grey levels on a zero background, as
handwritten digits are), exact transforms along 64 directions at 64 thresholds. The time is
split without a profiler: the native image transform is wrapped in a timer, and the rest of
transform's wall time is what the vectorizer adds in Python and NumPy (reading and grouping the
images, the range check, the conversion of the int32 counts to the features' type). The images
come as one N x 28 x 28 array and as a list of arrays, the two forms a user holds, and as a list
of two sizes (two native calls); the features as float32 (the default) and as the int32 counts
themselves. A last cProfile run lists where the time outside the kernel goes.

    python benchmarks/vectorizer_images.py [--images 10000] [--side 28] [--rounds 5]
"""
import argparse
import cProfile
import functools
import pstats
import time

import numpy as np

from kelvano_shapes import ECTVectorizer, _backend


def blobs(count, side, rng):
    """`count` grey images of `side` x `side`: a few Gaussian strokes, thresholded to leave a
    zero background, as float32 grey levels in [0, 1]."""
    grid = np.stack(np.mgrid[0:side, 0:side], axis=-1).astype(np.float32)  # side x side x 2
    centres = rng.uniform(side * 0.25, side * 0.75, (count, 4, 2)).astype(np.float32)
    widths = rng.uniform(side * 0.05, side * 0.15, (count, 4, 1, 1)).astype(np.float32)
    images = np.zeros((count, side, side), np.float32)
    for k in range(4):
        distance = ((grid[None] - centres[:, k, None, None]) ** 2).sum(axis=-1)
        images = np.maximum(images, np.exp(-distance / (2 * widths[:, k] ** 2)))
    images[images < 0.3] = 0
    return images


class NativeTimer:
    """Wraps the vectorizer's native image transform and adds up the wall time spent in it."""

    def __init__(self):
        self.seconds = 0.0
        self.function = _backend.exact_images

        @functools.wraps(self.function)
        def timed(*args):
            start = time.perf_counter()
            try:
                return self.function(*args)
            finally:
                self.seconds += time.perf_counter() - start

        _backend.exact_images = timed


def rounds_of(vectorizer, images, rounds, timer):
    """(total, native) seconds of each round of transform."""
    result = []
    for _ in range(rounds):
        timer.seconds = 0.0
        start = time.perf_counter()
        vectorizer.transform(images)
        result.append((time.perf_counter() - start, timer.seconds))
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--images", type=int, default=10_000)
    parser.add_argument("--side", type=int, default=28)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    rng = np.random.default_rng(2026)
    stack = blobs(args.images, args.side, rng)
    half = args.images // 2
    cases = {
        "one array": stack,
        "list of arrays": list(stack),
        "two sizes": list(stack[:half]) + list(blobs(args.images - half, args.side + 4, rng)),
    }
    vectorizer = ECTVectorizer(input="images", kind="exact", n_directions=64, resolution=64).fit(stack[:100])
    timer = NativeTimer()
    print(f"transform of {args.images} images of {args.side} x {args.side} pixels, 64 directions x 64 thresholds, "
          f"kind 'exact', {args.rounds} rounds")
    print(f"{'input':<15} {'features':<8} {'best s':>7} {'native s':>9} {'outside':>8}   (outside, each round)")
    for name, images in cases.items():
        for dtype in (np.float32, np.int32):
            vectorizer.set_params(dtype=dtype)
            rounds = rounds_of(vectorizer, images, args.rounds, timer)
            total, native = min(rounds)
            shares = " ".join(f"{1 - n / t:.1%}" for t, n in rounds)
            print(f"{name:<15} {np.dtype(dtype).name:<8} {total:>7.3f} {native:>9.3f} {1 - native / total:>8.1%}   "
                  f"({shares})")
    profile = cProfile.Profile()
    profile.runcall(vectorizer.set_params(dtype=np.float32).transform, list(stack))
    print("\nthe list of arrays, float32 features, under cProfile, by time spent in each function itself:")
    pstats.Stats(profile).sort_stats("tottime").print_stats(8)


if __name__ == "__main__":
    main()
