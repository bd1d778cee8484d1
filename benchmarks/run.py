"""Side-by-side benchmark of kelvano against the obvious PyTorch and NumPy code.

Every contender runs in its own process (so that its peak memory is its own), on the same
seeded inputs and the same number of threads. Each contender's result is checked against
kelvano's before anything is timed; then the contenders take turns, one call each per round,
and the table reports the median and the best of the rounds.

    python benchmarks/run.py            # full run, 2 threads
    python benchmarks/run.py --quick    # smoke run
    python benchmarks/run.py --threads 1 --cases W1 W7
"""
import argparse
import datetime
import json
import math
import os
import pathlib
import platform
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

# Settings of these machines that slow a current NumPy down; they are dropped for the
# benchmark processes alone.
UNFAIR_ENV = ("OPENBLAS_CORETYPE", "OPENBLAS_L2_SIZE")


# ---- the contender process ----


def _status_bytes(field):
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
    raise KeyError(field)


def measure_peak(call):
    """Runs `call` and returns (its result, the peak memory it added above what the process held
    before). Linux lets a process reset its peak-RSS mark; elsewhere the lifetime peak serves."""
    try:
        before = _status_bytes("VmRSS")
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
        result = call()
        return result, _status_bytes("VmHWM") - before
    except OSError:
        before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024
        result = call()
        return result, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss * 1024 - before


def serve(case_name, contender, inputs_path, result_path, threads, min_seconds):
    """Builds one contender, answers 'run' with the time of one (calibrated) measurement."""
    import contenders as registry

    torch = None
    if contender == "torch":
        import torch

        torch.set_num_threads(threads)
    case = next(c for c in registry.CASES if c.name == case_name)
    with np.load(inputs_path) as data:
        inputs = {k: (data[k].item() if data[k].ndim == 0 else data[k]) for k in data.files}
    # Peak memory covers building the contender too: the autograd contenders keep their forward
    # graph for the backward pass.
    first_call = {}

    def build_and_call():
        run = case.contenders[contender](inputs, torch)
        start = time.perf_counter()
        result = run()
        first_call["seconds"] = time.perf_counter() - start  # with any compilation the call needs
        return run, result

    (run, result), peak = measure_peak(build_and_call)
    np.save(result_path, np.asarray(result))
    start = time.perf_counter()
    run()
    inner = max(1, math.ceil(min_seconds / max(time.perf_counter() - start, 1e-9)))
    print(json.dumps({"ready": True, "peak_bytes": peak, "inner": inner, "first_call_seconds": first_call["seconds"]}),
          flush=True)
    for line in sys.stdin:
        if line.strip() != "run":
            break
        start = time.perf_counter()
        for _ in range(inner):
            run()
        print(json.dumps({"seconds": (time.perf_counter() - start) / inner}), flush=True)


# ---- the conductor ----


def cpu_model():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def child_env(threads, numba_cache):
    env = {k: v for k, v in os.environ.items() if k not in UNFAIR_ENV}
    for name in ("OMP_NUM_THREADS", "OPENBLAS_NUM_THREADS", "MKL_NUM_THREADS", "NUMBA_NUM_THREADS"):
        env[name] = str(threads)
    # A cache of its own: a contender compiled by Numba compiles in its first call, every run.
    env["NUMBA_CACHE_DIR"] = str(numba_cache)
    return env


class Contender:
    def __init__(self, case, name, inputs_path, workdir, threads, min_seconds):
        self.name = name
        self.result_path = workdir / f"{case.name.replace(' ', '_')}-{name.replace(' ', '_')}.npy"
        self.proc = subprocess.Popen(
            [sys.executable, __file__, "--serve", case.name, name, str(inputs_path), str(self.result_path),
             str(threads), str(min_seconds)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
            env=child_env(threads, workdir / f"numba-{self.result_path.stem}"),
        )
        ready = self._read()
        self.peak_bytes = ready["peak_bytes"]
        self.first_call_seconds = ready["first_call_seconds"]
        self.times = []

    def _read(self):
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"contender {self.name} died")
        return json.loads(line)

    def measure(self):
        self.proc.stdin.write("run\n")
        self.proc.stdin.flush()
        self.times.append(self._read()["seconds"])

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def check_results(case, inputs, contenders):
    """Every contender must compute what kelvano computes (to float32 rounding)."""
    import contenders as registry

    reference_name = "kelvano" if "kelvano" in contenders else "kelvano parallel"
    reference = np.load(contenders[reference_name].result_path)
    for name, contender in contenders.items():
        result = np.load(contender.result_path)
        if (case.name, name) in registry.UNCOMPARABLE:
            norms = np.linalg.norm(result.astype(np.float64), axis=0)
            assert result.shape == reference.shape and np.allclose(norms, 1, atol=1e-5), name
            continue
        exact = name.startswith("kelvano")
        if case.counts and not exact:
            # The ect package computes heights and thresholds in float64: a vertex within a float32
            # rounding of a threshold enters one threshold apart, with the edges it closes.
            differing = np.count_nonzero(result != reference) / max(reference.size, 1)
            assert result.shape == reference.shape and differing < 1e-3, f"{case.name}: {name} differs in {differing:.2%}"
            continue
        scale = max(1.0, float(np.abs(reference).max()), case.terms_per_cell(inputs))
        tolerance = 0 if exact else 2e-4 * scale
        if result.shape != reference.shape or not np.allclose(result, reference, rtol=0, atol=tolerance):
            worst = np.abs(result.astype(np.float64) - reference).max() if result.shape == reference.shape else None
            raise AssertionError(f"{case.name}: {name} differs from {reference_name} (max |diff| {worst})")


def run_case(case, inputs_path, inputs, workdir, args):
    names = [n for n in case.contenders if n in args.contenders] if args.contenders else list(case.contenders)
    contenders = {}
    try:
        for name in names:
            contenders[name] = Contender(case, name, inputs_path, workdir, case.threads or args.threads, args.min_seconds)
        check_results(case, inputs, contenders)
        for _ in range(args.repeats):
            for contender in contenders.values():
                contender.measure()
                time.sleep(0.3)  # let the previous contender's idle workers go to sleep
    finally:
        for contender in contenders.values():
            contender.close()
    return contenders


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--threads", type=int, default=2, help="threads for every parallel contender (default 2)")
    parser.add_argument("--quick", action="store_true", help="smoke run: 2 rounds, short measurements")
    parser.add_argument("--repeats", type=int, default=7, help="rounds of measurements (default 7)")
    parser.add_argument("--cases", nargs="*", default=[""], help="only cases whose name contains one of these texts")
    parser.add_argument("--contenders", nargs="*", help="only these contenders")
    parser.add_argument("--json", default=str(HERE / "results" / "latest.json"), help="where to write the results")
    parser.add_argument("--markdown", help="also write the table as Markdown to this file")
    parser.add_argument("--serve", nargs=6, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        case, contender, inputs, result, threads, min_seconds = args.serve
        return serve(case, contender, inputs, result, int(threads), float(min_seconds))
    if args.quick:
        args.repeats, args.min_seconds = 2, 0.0
    else:
        args.repeats, args.min_seconds = max(args.repeats, 5), 0.2

    import contenders as registry
    import workloads

    cases = [c for c in registry.CASES if any(text in c.name for text in args.cases)]
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        workdir = pathlib.Path(tmp)
        built = {}
        for case in cases:
            if case.workload not in built:
                inputs = workloads.WORKLOADS[case.workload]()
                path = workdir / f"{case.workload}.npz"
                np.savez(path, **inputs)
                built[case.workload] = (path, inputs)
            path, inputs = built[case.workload]
            contenders = run_case(case, path, inputs, workdir, args)
            elements = case.elements(inputs)
            best_kelvano = min(statistics.median(c.times) for n, c in contenders.items() if n.startswith("kelvano"))
            for name, c in contenders.items():
                median = statistics.median(c.times)
                rows.append(
                    {
                        "case": case.name,
                        "contender": name,
                        "median_ms": median * 1e3,
                        "min_ms": min(c.times) * 1e3,
                        "runs": len(c.times),
                        "ratio_to_kelvano": median / best_kelvano,
                        "elements_per_second": elements / median,
                        "unit": case.unit,
                        "peak_mb": c.peak_bytes / 2**20,
                        "first_call_ms": c.first_call_seconds * 1e3,
                    }
                )
            print_rows(rows[-len(contenders):], header=len(rows) == len(contenders))
    report = {
        "date": datetime.date.today().isoformat(),
        "cpu": cpu_model(),
        "logical_cpus": os.cpu_count(),
        "threads": args.threads,
        "python": platform.python_version(),
        "numpy": np.__version__,
        "torch": _torch_version(),
        "quick": args.quick,
        "rows": rows,
    }
    out = pathlib.Path(args.json)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(report, indent=1))
    print()
    for line in headline_ratios(rows):
        print(line)
    print(f"\n{report['date']}, {report['cpu']}, {args.threads} threads; results in {out}")
    if args.markdown:
        pathlib.Path(args.markdown).write_text(markdown_table(report))


def _median_ms(rows, case, contender):
    for r in rows:
        if r["case"] == case and r["contender"] == contender:
            return r["median_ms"]
    return None


def headline_ratios(rows):
    """How many times faster kelvano is than the obvious code, per case (best kelvano contender
    against each other contender), and the sequential smoothed-step rates."""
    lines = []
    for case in dict.fromkeys(r["case"] for r in rows):
        mine = [r for r in rows if r["case"] == case and r["contender"].startswith("kelvano")]
        if not mine:
            continue
        best = min(mine, key=lambda r: r["median_ms"])
        for r in rows:
            if r["case"] == case and not r["contender"].startswith("kelvano"):
                lines.append(f"{case}: {best['contender']} is {r['median_ms'] / best['median_ms']:.1f}x faster than {r['contender']}")
        by_name = {r["contender"]: r for r in mine}
        if "kelvano two threads" in by_name:
            gain = by_name["kelvano"]["median_ms"] / by_name["kelvano two threads"]["median_ms"]
            lines.append(f"{case}: two Python threads give {gain:.2f}x the throughput of one")
        for r in rows:
            if r["case"] == case and r["first_call_ms"] > 5 * r["median_ms"]:
                lines.append(f"{case}: the first call of {r['contender']} took {r['first_call_ms']:.0f} ms (compilation "
                             "included), not counted in its times")
        for r in mine:
            if r["contender"] == "kelvano" and r["unit"] == "steps":
                lines.append(f"{case}: sequential kelvano {r['elements_per_second'] / 1e9:.2f} G steps/s")
    return lines


def markdown_table(report):
    head = (
        f"Measured {report['date']} on {report['cpu']} ({report['logical_cpus']} logical CPUs), "
        f"{report['threads']} threads for every parallel contender (every contender of a case marked "
        f"'1 thread' runs on one), NumPy {report['numpy']}, "
        f"PyTorch {report['torch']}; median and best of {report['rows'][0]['runs']} runs.\n\n"
        "| case | contender | median ms | best ms | x best kelvano | G elements/s | peak MB |\n"
        "|---|---|---:|---:|---:|---:|---:|\n"
    )
    body = "".join(
        f"| {r['case']} | {r['contender']} | {r['median_ms']:.2f} | {r['min_ms']:.2f} | {r['ratio_to_kelvano']:.1f} | "
        f"{r['elements_per_second'] / 1e9:.3f} | {r['peak_mb']:.1f} |\n"
        for r in report["rows"]
    )
    return head + body


def _torch_version():
    try:
        import torch

        return torch.__version__
    except ImportError:
        return None


def print_rows(rows, header):
    if header:
        print(
            f"{'case':<24} {'contender':<24} {'median ms':>10} {'best ms':>10} {'x kelvano':>10} {'G/s':>8} "
            f"{'peak MB':>8}"
        )
    for r in rows:
        print(
            f"{r['case']:<24} {r['contender']:<24} {r['median_ms']:>10.2f} {r['min_ms']:>10.2f} "
            f"{r['ratio_to_kelvano']:>10.1f} "
            f"{r['elements_per_second'] / 1e9:>8.3f} {r['peak_mb']:>8.1f}",
            flush=True,
        )


if __name__ == "__main__":
    main()
