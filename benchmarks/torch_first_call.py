"""The one-time cost of kelvano_torch in a fresh process: `import kelvano_torch` plus the first
forward pass of a small ECTLayer (2 clouds of 50 points, 8 directions, 16 thresholds), each
process timing itself after `import torch`, whose own cost is printed beside it. Prints the best
and the median of the processes, and whether the first call imported torch._dynamo.

    python benchmarks/torch_first_call.py --processes 5
    PYTHONPATH=/tmp/before python benchmarks/torch_first_call.py   # another copy of the package
"""
import argparse
import json
import statistics
import subprocess
import sys

WORKER = """
import json, sys, time
start = time.perf_counter()
import torch
torch_imported = time.perf_counter()
import kelvano_torch as kt
layer = kt.ECTLayer(kt.directions("uniform", 8, dim=3, seed=0), resolution=16)
layer(torch.rand(2, 50, 3))
done = time.perf_counter()
print(json.dumps({"torch": torch_imported - start, "first call": done - torch_imported,
                  "dynamo": "torch._dynamo" in sys.modules}))
"""


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--processes", type=int, default=5)
    args = parser.parse_args()
    runs = []
    for _ in range(args.processes):
        out = subprocess.run([sys.executable, "-c", WORKER], capture_output=True, text=True, check=True).stdout
        runs.append(json.loads(out))
    for key in ("torch", "first call"):
        seconds = [run[key] for run in runs]
        label = "import torch" if key == "torch" else "import kelvano_torch + first forward"
        print(f"{label}: best {min(seconds) * 1e3:.0f} ms, median {statistics.median(seconds) * 1e3:.0f} ms "
              f"({args.processes} fresh processes)")
    print(f"torch._dynamo imported: {sorted({run['dynamo'] for run in runs})}")


if __name__ == "__main__":
    main()
