"""Eager time of kelvano_torch's ECTLayer, forward and backward, on W1's clouds.

32 clouds of 512 points in the unit ball, 64 learnable directions, 64 thresholds, scale 50: one
round is `layer(x)`, a weighted sum and `.backward()`, so it covers the heights, both transforms
and the layer's own Python. Prints the best and the median of the rounds. `--versus` loads a
second copy of the package (say, an older version's `kelvano_torch/__init__.py`) into the same
process and alternates rounds between the two, so that both see the same host load.

    python benchmarks/torch_layer.py --rounds 30 --threads 2
    python benchmarks/torch_layer.py --versus /tmp/old/kelvano_torch/__init__.py
"""
import argparse
import importlib.util
import statistics
import sys
import time

import numpy as np
import torch

import kelvano
import kelvano_torch

sys.path.insert(0, __file__.rsplit("/", 1)[0])
import workloads  # noqa: E402


def load_other(path):
    spec = importlib.util.spec_from_file_location("kelvano_torch_versus", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def round_timer(kt, rng):
    """A function that runs one round with package `kt` and returns its seconds."""
    x = torch.from_numpy(workloads.unit_ball_points(rng, 32, 512)).requires_grad_()
    v = torch.from_numpy(kelvano.generate_uniform_directions(64, 3, workloads.SEED))
    layer = kt.ECTLayer(v, radius=1.0, resolution=64, scale=50.0, learnable=True)
    weights = torch.from_numpy(rng.normal(size=(32, 64, 64)).astype(np.float32))

    def seconds():
        start = time.perf_counter()
        (layer(x) * weights).sum().backward()
        return time.perf_counter() - start

    return seconds


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--versus", help="path of another kelvano_torch/__init__.py to time alternately")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)

    packages = {"kelvano_torch": kelvano_torch}
    if args.versus:
        packages[args.versus] = load_other(args.versus)
    timers = {name: round_timer(kt, np.random.default_rng(workloads.SEED)) for name, kt in packages.items()}
    times = {name: [] for name in timers}
    for _ in range(3):
        for timer in timers.values():
            timer()
    for _ in range(args.rounds):
        for name, timer in timers.items():
            times[name].append(timer())
    for name, seconds in times.items():
        print(f"{name}: ECTLayer W1 forward+backward best {min(seconds) * 1e3:.2f} ms, "
              f"median {statistics.median(seconds) * 1e3:.2f} ms ({args.rounds} rounds, {args.threads} threads)")
    if args.versus:
        best = [min(seconds) for seconds in times.values()]
        print(f"best kelvano_torch / best versus: {best[0] / best[1]:.3f}")


if __name__ == "__main__":
    main()
