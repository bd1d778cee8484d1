"""The W1 points forward (compute_ect_points_forward) on each vector target this CPU runs, forced
with KELVANO_SIMD: one worker process per target, the targets taking turns within every round,
each timed by its process's CPU time (on a shared host the wall clock also counts other
processes). Prints G steps/s, median and best of the rounds, and checks that all targets return
the same bits.

    python benchmarks/targets.py [--rounds R]
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
from test_vecmath import cpu_targets  # noqa: E402

WORKER = """
import hashlib, json, sys, time
sys.path.insert(0, {here!r})
import kelvano
from workloads import w1_points

w = w1_points()
args = (w["nh"], w["batch"], w["lin"], w["dim_size"], w["scale"])
print(json.dumps({{"digest": hashlib.sha256(kelvano.compute_ect_points_forward(*args).tobytes()).hexdigest()}}), flush=True)
for line in sys.stdin:
    start = time.process_time()
    for _ in range(int(line)):
        kelvano.compute_ect_points_forward(*args)
    print(json.dumps({{"seconds": time.process_time() - start}}), flush=True)
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--calls", type=int, default=5, help="calls per timing (default 5)")
    args = parser.parse_args()
    order = ["baseline", "avx2", "avx512", "neon"]
    targets = [t for t in order if t in cpu_targets()]
    workers = {}
    for target in targets:
        env = dict(os.environ, KELVANO_SIMD=target, OMP_NUM_THREADS="1")
        workers[target] = subprocess.Popen(
            [sys.executable, "-c", WORKER.format(here=str(HERE))], env=env, text=True,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE,
        )
    digests = {t: json.loads(w.stdout.readline())["digest"] for t, w in workers.items()}
    steps = 16384 * 64 * 64
    rates = {t: [] for t in targets}
    for _ in range(args.rounds):
        for target, worker in workers.items():
            worker.stdin.write(f"{args.calls}\n")
            worker.stdin.flush()
            seconds = json.loads(worker.stdout.readline())["seconds"]
            rates[target].append(args.calls * steps / seconds / 1e9)
    for worker in workers.values():
        worker.stdin.close()
        worker.wait()
    print(f"{'target':<10}{'median G steps/s':>18}{'best':>8}")
    for target in targets:
        print(f"{target:<10}{statistics.median(rates[target]):>18.3f}{max(rates[target]):>8.3f}")
    same = len(set(digests.values())) == 1
    print("results of all targets identical:", "yes" if same else "NO")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
