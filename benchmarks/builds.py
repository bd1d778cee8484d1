"""Side by side timing of two or more builds of kelvano on the kernels' workloads: one
worker process per build (each importing kelvano from its own directory), the builds taking turns
within every round, each timed by its process's CPU time for a fixed number of calls on one thread
(on a shared host the wall clock also counts other processes). Prints the best and median time per
call and each build's ratio to the first.

    pip install --target /tmp/before --no-deps .      # in a checkout of the older commit
    python benchmarks/builds.py before=/tmp/before after=- --cases "W1 forward" "W4 channels"

A build given as `-` is the kelvano of the running interpreter. The workloads come from
benchmarks/workloads.py, built by each worker with its own kelvano.
"""
import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys

HERE = pathlib.Path(__file__).resolve().parent

WORKER = """
import json, sys, time
sys.path.insert(0, {here!r})
import kelvano
import workloads

w1, w2, w4, w5 = workloads.w1_points(), workloads.w2_mesh(), workloads.w4_channels(), workloads.w5_counts()
CALLS = {{
    "W1 forward": lambda: kelvano.compute_ect_points_forward(w1["nh"], w1["batch"], w1["lin"], w1["dim_size"], w1["scale"]),
    "W1 forward parallel": lambda: kelvano.compute_ect_points_forward_parallel(
        w1["nh"], w1["batch"], w1["lin"], w1["dim_size"], w1["scale"]),
    "W1 backward": lambda: kelvano.compute_ect_points_backward(w1["nh"], w1["batch"], w1["lin"], w1["grad_output"], w1["scale"]),
    "W2 faces forward": lambda: kelvano.compute_ect_faces_forward(
        w2["nh"], w2["batch"], w2["edge_index"], w2["face"], w2["lin"], w2["dim_size"], w2["scale"]),
    "W2 faces backward": lambda: kelvano.compute_ect_faces_backward(
        w2["nh"], w2["batch"], w2["edge_index"], w2["face"], w2["lin"], w2["grad_output"], w2["scale"]),
    "W4 channels": lambda: kelvano.compute_ect_channels_forward(
        w4["nh"], w4["batch"], w4["channels"], w4["lin"], w4["dim_size"], w4["max_channels"], w4["scale"]),
    "W5 counts": lambda: kelvano.compute_fast_ect(w5["nh"], w5["resolution"]),
    "W5 counts batched": lambda: kelvano.compute_fast_ect_batched(w5["nh"], w5["batch"], w5["dim_size"], w5["resolution"]),
}}
print(json.dumps(kelvano.__file__), flush=True)
for line in sys.stdin:
    name, calls = json.loads(line)
    CALLS[name]()
    start = time.process_time()
    for _ in range(calls):
        CALLS[name]()
    print(json.dumps((time.process_time() - start) / calls), flush=True)
"""

CASES = ["W1 forward", "W1 forward parallel", "W1 backward", "W2 faces forward", "W2 faces backward", "W4 channels",
         "W5 counts", "W5 counts batched"]


def start_worker(site):
    env = dict(os.environ, OMP_NUM_THREADS="1")
    if site != "-":
        env["PYTHONPATH"] = os.pathsep.join(filter(None, [site, env.get("PYTHONPATH")]))
    worker = subprocess.Popen([sys.executable, "-c", WORKER.format(here=str(HERE))], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True, env=env)
    return worker, json.loads(worker.stdout.readline())


def time_calls(worker, case, calls):
    worker.stdin.write(json.dumps([case, calls]) + "\n")
    worker.stdin.flush()
    return json.loads(worker.stdout.readline())


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("builds", nargs="+", help="LABEL=DIRECTORY holding a kelvano build, or LABEL=- for this one")
    parser.add_argument("--cases", nargs="+", default=CASES, choices=CASES)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--calls", type=int, default=5, help="calls per build, case and round")
    args = parser.parse_args()
    workers = {}
    for spec in args.builds:
        label, site = spec.split("=", 1)
        workers[label], module = start_worker(site)
        print(f"{label}: {module}")
    seconds = {(case, label): [] for case in args.cases for label in workers}
    for _ in range(args.rounds):
        for case in args.cases:
            for label, worker in workers.items():
                seconds[case, label].append(time_calls(worker, case, args.calls))
    print(f"\n{'case':22s} {'build':10s} {'best ms':>9s} {'median ms':>10s} {'best / first':>13s}")
    for case in args.cases:
        first = None
        for label in workers:
            best, median = min(seconds[case, label]), statistics.median(seconds[case, label])
            first = first or best
            print(f"{case:22s} {label:10s} {best * 1e3:9.2f} {median * 1e3:10.2f} {best / first:13.3f}")
    for worker in workers.values():
        worker.stdin.close()
        worker.wait()


if __name__ == "__main__":
    main()
