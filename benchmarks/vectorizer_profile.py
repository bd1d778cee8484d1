"""Where `ECTVectorizer.transform` spends its time: kelvano's native calls against everything else.

10,000 point clouds of 200 points in 3-D (a list of arrays, as a user holds them), 64 directions,
64 thresholds. Each round runs transform under cProfile; the native share is the time inside
the functions of the modules kelvano and kelvano_shapes._native.

    python benchmarks/vectorizer_profile.py [--clouds 10000] [--points 200] [--rounds 5]
"""
import argparse
import cProfile
import pstats
import time

import numpy as np

from kelvano_shapes import ECTVectorizer

NATIVE_MODULES = ("kelvano.", "kelvano_shapes._native.")


def native_seconds(stats):
    """Seconds spent inside native kelvano functions, from cProfile's table of built-ins."""
    return sum(
        row[2]  # time spent in the function itself
        for (_, _, name), row in stats.stats.items()
        if name.startswith("<built-in method ") and name[len("<built-in method ") :].startswith(NATIVE_MODULES)
    )


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--clouds", type=int, default=10_000)
    parser.add_argument("--points", type=int, default=200)
    parser.add_argument("--rounds", type=int, default=5)
    args = parser.parse_args()
    rng = np.random.default_rng(2026)
    clouds = list(rng.uniform(-1, 1, (args.clouds, args.points, 3)).astype(np.float32))
    vectorizer = ECTVectorizer(n_directions=64, resolution=64).fit(clouds[:100])
    rounds = []
    for _ in range(args.rounds):
        profile = cProfile.Profile()
        start = time.perf_counter()
        profile.runcall(vectorizer.transform, clouds)
        total = time.perf_counter() - start
        rounds.append((total, native_seconds(pstats.Stats(profile))))
    print(f"transform of {args.clouds} clouds of {args.points} points, 64 directions x 64 thresholds")
    print(f"{'round':>5} {'total s':>8} {'native s':>9} {'outside':>8}")
    for k, (total, native) in enumerate(rounds):
        print(f"{k:>5} {total:>8.3f} {native:>9.3f} {1 - native / total:>8.1%}")
    best = min(rounds)
    print(f"best round: {best[0]:.3f} s, {1 - best[1] / best[0]:.1%} outside kelvano's kernels")
    profile = cProfile.Profile()
    profile.runcall(vectorizer.transform, clouds)
    pstats.Stats(profile).sort_stats("tottime").print_stats(8)


if __name__ == "__main__":
    main()
