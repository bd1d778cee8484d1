"""Eager time of kelvano_torch's ECTLayer, forward and backward, on W1's clouds.

32 clouds of 512 points in the unit ball, 64 learnable directions, 64 thresholds, scale 50: one
round is `layer(x)`, a weighted sum and `.backward()`, so it covers the heights, both transforms
and the layer's own Python. Prints the best and the median of the rounds. `--versus DIR` times a
second copy of the package too (a directory holding another version's `kelvano_torch`, say from
`pip install --target DIR --no-deps .` in an older checkout): each copy runs in a worker process
of its own (the package's modules import each other by its name, and a process defines the
operators once), and the two take turns round by round, so that both see the same host load.

    python benchmarks/torch_layer.py --rounds 30 --threads 2
    python benchmarks/torch_layer.py --versus /tmp/before
"""
import argparse
import pathlib
import statistics
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent

# Reads a line per round from stdin and answers with that round's seconds.
WORKER = """
import sys, time
sys.path[:0] = [p for p in {paths!r} if p]
import numpy as np
import torch
import kelvano
import kelvano_torch as kt
import workloads

torch.set_num_threads({threads})
rng = np.random.default_rng(workloads.SEED)
x = torch.from_numpy(workloads.unit_ball_points(rng, 32, 512)).requires_grad_()
v = torch.from_numpy(kelvano.generate_uniform_directions(64, 3, workloads.SEED))
layer = kt.ECTLayer(v, radius=1.0, resolution=64, scale=50.0, learnable=True)
weights = torch.from_numpy(rng.normal(size=(32, 64, 64)).astype(np.float32))
print(kt.__file__, flush=True)
for _ in sys.stdin:
    start = time.perf_counter()
    (layer(x) * weights).sum().backward()
    print(time.perf_counter() - start, flush=True)
"""


def start_worker(package_dir, threads):
    code = WORKER.format(paths=[package_dir, str(HERE)], threads=threads)
    worker = subprocess.Popen([sys.executable, "-c", code], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    name = worker.stdout.readline().strip()
    return name, worker


def run_round(worker):
    worker.stdin.write("\n")
    worker.stdin.flush()
    return float(worker.stdout.readline())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=30)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--versus", help="a directory holding another copy of kelvano_torch to time alternately")
    args = parser.parse_args()

    package_dirs = ["", args.versus] if args.versus else [""]
    workers = dict(start_worker(package_dir, args.threads) for package_dir in package_dirs)
    times = {name: [] for name in workers}
    try:
        for _ in range(3):
            for worker in workers.values():
                run_round(worker)
        for _ in range(args.rounds):
            for name, worker in workers.items():
                times[name].append(run_round(worker))
    finally:
        for worker in workers.values():
            worker.stdin.close()
            worker.wait()
    for name, seconds in times.items():
        print(f"{name}: ECTLayer W1 forward+backward best {min(seconds) * 1e3:.2f} ms, "
              f"median {statistics.median(seconds) * 1e3:.2f} ms ({args.rounds} rounds, {args.threads} threads)")
    if args.versus:
        best = [min(seconds) for seconds in times.values()]
        print(f"best kelvano_torch / best versus: {best[0] / best[1]:.3f}")


if __name__ == "__main__":
    main()
