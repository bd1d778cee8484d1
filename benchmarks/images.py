"""Transforms of images and voxel volumes: kelvano_shapes.cubical_ect and image_ecc against pyECT.

Workloads (seeded, built here), one thread on every side except I4's second contender:
- I1: 1,000 grey 28 x 28 images, 64 random directions x 64 thresholds, the vertex
  construction, weighted. pyECT: `weighted_cubical` + `WECT` per image, the way its quick start
  does it; kelvano: one `cubical_ect` call on the stack.
- I2: one grey 64 x 64 x 64 volume, 64 directions x 64 thresholds, vertex construction, weighted.
  pyECT has no volume builder: its `WECT` runs on the complex built beforehand (the cells of
  tests/cubical_reference.py, as a `Complex(..., n_type="cubical")`), and only the call is timed.
- I3: the intensity curve of the I2 volume at 64 thresholds: pyECT's `Image_ECF_3D` against
  `image_ecc(..., construction="vertex")`.
- I4: I1 on kelvano's parallel twin (`cubical_ect_parallel`) with 2 workers against 1.
The grey levels are k / 255, zero (background) for 30% of the pixels, the corner pixels never
(see the thresholds below). Each contender runs in its own process: it is built, called once
(its result saved and compared; the peak memory of that call measured), then the contenders take
turns, one measurement each per round; the table gives the median and best wall time, the median
and best CPU time of the process (on a shared host the wall clock also counts the waits for a
core), the peak memory the first call added and the process's own peak.
kelvano's contenders are skipped, with a note, while kelvano_shapes lacks the function.

    python benchmarks/images.py                  # the agreement check, then every workload
    python benchmarks/images.py --check          # the agreement check alone
    python benchmarks/images.py --cases I1 I3 --repeats 5

Installing pyECT. pyect 1.0.1 declares torch, Pillow, numpy, trimesh and torchvision; torchvision
from PyPI would bring a CUDA build of PyTorch. pyECT imports torchvision only for its image-file
helper (`image_to_grayscale_tensor`, which is never called here), so this script gives it an empty
stand-in module in its own process, and pyECT is installed without its dependencies, which cannot
be said in an extra (pip's --no-deps applies to a whole command):

    pip install ".[bench]" pillow trimesh && pip install --no-deps pyect==1.0.1

(`pip check` then reports the missing torchvision, as it should; the wheel also installs top-level
packages named `tests` and `examples` into site-packages.)

What pyECT computes, from its docstrings and from calling it on small inputs (`--check` repeats
the comparison with tests/cubical_reference.py):
- `weighted_cubical(img)` (2-D only) is kelvano's "vertex" construction, weighted: one vertex per
  non-zero pixel (its docstring's h*w vertices hold only without zero pixels), edges between
  4-neighbours, squares of four, each cell weighing the largest value of its vertices.
- Coordinates: pixel (i, j) of an h x w image sits at (j - (w - 1) / 2, (h - 1) / 2 - i): column
  first, rows upwards, unit spacing; kelvano puts it at ((i - (h - 1) / 2) / M, (j - (w - 1) / 2) / M)
  with M = max(h, w). So pyECT's direction (a, b) is kelvano's (-b, a), and its heights are M times
  kelvano's.
- `WECT(dirs, T)` takes one direction per row (D x ndim, the transpose of kelvano's ndim x D),
  normalises them, takes one complex per call (no batch) and returns D x T, the transpose of
  kelvano's T x D.
- Thresholds: T evenly spaced values from -R to R, where R is the largest Euclidean norm of the
  complex's vertex coordinates, found anew at every call (for an image, it depends on which pixels
  are non-zero). A cell counts at threshold i when its height (the largest of its vertices') is at
  most -R + 2 R i / (T - 1), ties included: kelvano's rule on that grid, with heights beyond the
  range (directions not of unit length) put into the first or last threshold. In kelvano's terms:
  lin = linspace(-R, R, T) / M. Here every corner pixel is non-zero, so R is the same for every
  image and both sides get the same thresholds.
- Sign (-1)^dim, weights as kelvano's; pyECT sums in float32, kelvano in float64.
- `Image_ECF_2D/3D(T)`: the intensity curve of the whole grid (zero pixels included) with the
  vertex construction, a cell's value the largest of its vertices', counted when at most i / (T - 1)
  (values are meant to lie in [0, 1]); int64, of length T. This is `image_ecc(..., construction=
  "vertex")` with lin = linspace(0, 1, T).
- pyECT has no "top" construction (pixels as closed squares).
Found on this machine: every WECT agrees with the reference to float32 rounding (largest
difference about 1e-6 on the small inputs, 2e-5 on I1's images; no entry a threshold apart), and
every ECF is identical. Exact ties are where the two sides can part: with evenly spaced directions
the diagonals put rows of pixel centres exactly on every 7th of pyECT's thresholds for 28 x 28
images (and the farthest corner on the first), and pyECT's rounding counts them there while
kelvano's float32 heights land just above; hence I1's random directions.
"""
import argparse
import datetime
import importlib.machinery
import importlib.metadata
import itertools
import json
import math
import os
import pathlib
import platform
import statistics
import subprocess
import sys
import tempfile
import time
import types

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

import kelvano  # noqa: E402
import kelvano_shapes  # noqa: E402
from cubical_reference import cubical_coordinates, cubical_ect, image_complex, image_ecc  # noqa: E402
from run import _status_bytes, child_env, cpu_model, measure_peak, speed_claim  # noqa: E402
from workloads import SEED  # noqa: E402

THRESHOLDS = 64
DIRECTIONS = 64


def import_pyect():
    """pyECT, with an empty stand-in for torchvision when that is not installed (see above)."""
    try:
        import torchvision.transforms  # noqa: F401
    except ImportError:
        for name in ("torchvision", "torchvision.transforms"):
            stand_in = types.ModuleType(name)
            stand_in.__spec__ = importlib.machinery.ModuleSpec(name, None)
            sys.modules[name] = stand_in
        sys.modules["torchvision"].transforms = sys.modules["torchvision.transforms"]
    import pyect

    return pyect


# ---- workloads ----


def grey(rng, shape, background=0.3):
    """A stack of images (N, ...) of grey levels k / 255 in float32, zero with probability
    `background` except at the corners: pyECT's thresholds span its farthest vertex, which is then
    a corner pixel of every image."""
    levels = rng.integers(1, 256, shape) * (rng.random(shape) >= background)
    for corner in itertools.product((0, -1), repeat=len(shape) - 1):
        levels[(slice(None), *corner)] = rng.integers(1, 256, shape[0])
    return (levels / 255).astype(np.float32)


def pyect_thresholds(shape):
    """The thresholds pyECT uses for an image of `shape` whose corner pixels are non-zero, in
    kelvano's coordinates: from -R to R, R the distance of the farthest pixel centre."""
    radius = np.linalg.norm(cubical_coordinates(shape, "vertex").astype(np.float64), axis=1).max()
    return np.linspace(-radius, radius, THRESHOLDS).astype(np.float32)


def images_workload():
    rng = np.random.default_rng(SEED + 101)
    images = grey(rng, (1000, 28, 28))
    # Random directions: along the diagonals among evenly spaced ones, rows of pixel centres lie
    # exactly on every 7th of pyECT's thresholds, and rounding puts them a threshold apart on the
    # two sides.
    return dict(images=images, v=kelvano.generate_uniform_directions(DIRECTIONS, 2, SEED + 101),
                lin=pyect_thresholds(images.shape[1:]))


def volume_workload():
    rng = np.random.default_rng(SEED + 102)
    volume = grey(rng, (1, 64, 64, 64))
    return dict(images=volume, v=kelvano.generate_uniform_directions(DIRECTIONS, 3, SEED + 102),
                lin=pyect_thresholds(volume.shape[1:]), intensities=np.linspace(0, 1, THRESHOLDS).astype(np.float32))


WORKLOADS = {"images": images_workload, "volume": volume_workload}


# ---- contenders: each builder takes the inputs and returns (call, layout), layout turning the
# call's result into kelvano's layout ----


def pyect_image_directions(v):
    """kelvano's directions (2 x D) as pyECT's for `weighted_cubical` images (D x 2): see above."""
    return np.ascontiguousarray(np.stack([v[1], -v[0]], axis=1))


def pyect_images(i):
    pyect = import_pyect()
    import torch

    images = torch.from_numpy(i["images"])
    wect = pyect.WECT(torch.from_numpy(pyect_image_directions(i["v"])), THRESHOLDS).eval()

    def call():
        with torch.no_grad():
            return torch.stack([wect(pyect.weighted_cubical(image)) for image in images])

    return call, lambda out: out.numpy().transpose(0, 2, 1)


def pyect_complex(pyect, torch, volume):
    """pyECT's complex of the vertex construction of `volume`, with kelvano's coordinates."""
    vertices, cells, weights = image_complex(volume, "vertex")
    coordinates = cubical_coordinates(volume.shape, "vertex")[vertices]
    parts = [(torch.from_numpy(coordinates), torch.from_numpy(weights[0].astype(np.float32)))]
    parts += [(torch.from_numpy(np.ascontiguousarray(cells[dim].T)), torch.from_numpy(weights[dim].astype(np.float32)))
              for dim in sorted(cells)]
    return pyect.Complex(*parts, n_type="cubical")


def pyect_volume(i):
    pyect = import_pyect()
    import torch

    complex_ = pyect_complex(pyect, torch, i["images"][0])
    wect = pyect.WECT(torch.from_numpy(np.ascontiguousarray(i["v"].T)), THRESHOLDS).eval()

    def call():
        with torch.no_grad():
            return wect(complex_)

    return call, lambda out: out.numpy().T[None]


def pyect_volume_ecc(i):
    pyect = import_pyect()
    import torch

    volume = torch.from_numpy(i["images"][0])
    ecf = pyect.Image_ECF_3D(THRESHOLDS).eval()

    def call():
        with torch.no_grad():
            return ecf(volume)

    return call, lambda out: out.numpy()[None].astype(np.int32)


def kelvano_cubical(i):
    images, v, lin = i["images"], i["v"], i["lin"]
    return lambda: kelvano_shapes.cubical_ect(images, v, lin, construction="vertex", weighted=True), np.asarray


def kelvano_cubical_parallel(i):
    images, v, lin = i["images"], i["v"], i["lin"]
    return (lambda: kelvano_shapes.cubical_ect_parallel(images, v, lin, construction="vertex", weighted=True)), np.asarray


def kelvano_ecc(i):
    images, lin = i["images"], i["intensities"]
    return lambda: kelvano_shapes.image_ecc(images, lin, construction="vertex"), np.asarray


class Case:
    """A workload and its contenders: name -> (builder, threads, kelvano function it needs)."""

    def __init__(self, name, workload, items, contenders, targets):
        self.name, self.workload, self.items, self.contenders, self.targets = name, workload, items, contenders, targets


CASES = [
    Case("I1 images", "images", 1000,
         {"pyECT": (pyect_images, 1, None), "kelvano": (kelvano_cubical, 1, "cubical_ect")},
         "kelvano >= 50x pyECT, under 80 us an image"),
    Case("I2 volume", "volume", 1,
         {"pyECT": (pyect_volume, 1, None), "kelvano": (kelvano_cubical, 1, "cubical_ect")},
         "kelvano >= 100x pyECT; kelvano's process under 400 MB"),
    Case("I3 volume ecc", "volume", 1,
         {"pyECT": (pyect_volume_ecc, 1, None), "kelvano": (kelvano_ecc, 1, "image_ecc")},
         "kelvano >= 5x pyECT"),
    Case("I4 images, workers", "images", 1000,
         {"kelvano 1 worker": (kelvano_cubical_parallel, 1, "cubical_ect_parallel"),
          "kelvano 2 workers": (kelvano_cubical_parallel, 2, "cubical_ect_parallel")},
         "2 workers >= 1.8x 1"),
]


# ---- the contender process ----


def serve(case_name, contender, inputs_path, result_path, threads, min_seconds):
    """Builds one contender, calls it once, then answers each 'run' with the wall and CPU seconds
    of one call (averaged over a calibrated number of calls)."""
    case = next(c for c in CASES if c.name == case_name)
    builder = case.contenders[contender][0]
    if contender.startswith("pyECT"):
        import torch

        torch.set_num_threads(threads)
    with np.load(inputs_path) as data:
        inputs = {k: data[k] for k in data.files}
    call, layout = builder(inputs)
    start = time.perf_counter()
    result, added = measure_peak(call)
    first_call = time.perf_counter() - start
    np.save(result_path, layout(result))
    inner = max(1, math.ceil(min_seconds / max(first_call, 1e-9)))
    print(json.dumps({"peak_bytes": added, "process_peak_bytes": _status_bytes("VmHWM"), "inner": inner,
                      "first_call_seconds": first_call}), flush=True)
    for line in sys.stdin:
        if line.strip() != "run":
            break
        wall, cpu = time.perf_counter(), time.process_time()
        for _ in range(inner):
            call()
        print(json.dumps({"seconds": (time.perf_counter() - wall) / inner, "cpu_seconds": (time.process_time() - cpu) / inner}),
              flush=True)


# ---- the conductor ----


class Contender:
    def __init__(self, case, name, threads, inputs_path, workdir, min_seconds):
        self.name = name
        self.result_path = workdir / f"{case.name.split()[0]}-{name.replace(' ', '_')}.npy"
        self.proc = subprocess.Popen(
            [sys.executable, __file__, "--serve", case.name, name, str(inputs_path), str(self.result_path), str(threads),
             str(min_seconds)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=child_env(threads, workdir / "numba"),
        )
        ready = self._read()
        self.peak_bytes, self.process_peak_bytes = ready["peak_bytes"], ready["process_peak_bytes"]
        self.times, self.cpu_times = [], []

    def _read(self):
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError(f"contender {self.name} died")
        return json.loads(line)

    def measure(self):
        self.proc.stdin.write("run\n")
        self.proc.stdin.flush()
        answer = self._read()
        self.times.append(answer["seconds"])
        self.cpu_times.append(answer["cpu_seconds"])

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(timeout=60)


def compare_results(case, contenders):
    """Every contender must compute what the first one computes: the same counts, or weighted sums
    within float32 rounding. A tie between a height and a threshold may fall one threshold apart
    where the two sides round a height or a threshold differently: at most 0.1% of the entries."""
    if len(contenders) < 2:
        return
    (first, *others) = contenders.values()
    expected = np.load(first.result_path).astype(np.float64)
    for other in others:
        got = np.load(other.result_path).astype(np.float64)
        assert got.shape == expected.shape, f"{case.name}: {other.name} {got.shape} against {first.name} {expected.shape}"
        differing = np.count_nonzero(np.abs(got - expected) > 1e-4 * max(1.0, np.abs(expected).max())) / max(expected.size, 1)
        assert differing <= 1e-3, f"{case.name}: {other.name} differs from {first.name} in {differing:.2%} of the entries"


def available(function):
    return function is None or hasattr(kelvano_shapes, function)


def run_case(case, inputs_path, workdir, args):
    contenders = {}
    try:
        for name, (_, threads, needs) in case.contenders.items():
            if not available(needs):
                print(f"{case.name}: contender {name} skipped: kelvano_shapes has no {needs} yet", flush=True)
                continue
            contenders[name] = Contender(case, name, threads, inputs_path, workdir, args.min_seconds)
        compare_results(case, contenders)
        for _ in range(args.repeats):
            for contender in contenders.values():
                contender.measure()
                time.sleep(0.3)  # let the previous contender's idle workers go to sleep
    finally:
        for contender in contenders.values():
            contender.close()
    return contenders


def rows_of(case, contenders):
    return [
        {
            "case": case.name,
            "contender": name,
            "threads": case.contenders[name][1],
            "median_ms": statistics.median(c.times) * 1e3,
            "min_ms": min(c.times) * 1e3,
            "median_cpu_ms": statistics.median(c.cpu_times) * 1e3,
            "min_cpu_ms": min(c.cpu_times) * 1e3,
            "best_us_per_item": min(c.times) / case.items * 1e6,
            "runs": len(c.times),
            "peak_mb": c.peak_bytes / 2**20,
            "process_peak_mb": c.process_peak_bytes / 2**20,
        }
        for name, c in contenders.items()
    ]


def print_rows(rows, header):
    if header:
        print(f"{'case':<20} {'contender':<18} {'median ms':>10} {'best ms':>10} {'CPU ms':>10} {'best CPU':>10} {'best us/item':>12} "
              f"{'call MB':>8} {'process MB':>10}")
    for r in rows:
        print(f"{r['case']:<20} {r['contender']:<18} {r['median_ms']:>10.2f} {r['min_ms']:>10.2f} {r['median_cpu_ms']:>10.2f} {r['min_cpu_ms']:>10.2f} "
              f"{r['best_us_per_item']:>12.2f} {r['peak_mb']:>8.1f} {r['process_peak_mb']:>10.1f}", flush=True)


def ratio_lines(rows):
    """Per case, the faster kelvano contender against each other contender, on the best rounds."""
    lines = []
    for case in CASES:
        mine = [r for r in rows if r["case"] == case.name]
        kelvano_rows = [r for r in mine if r["contender"].startswith("kelvano")]
        if kelvano_rows:
            best = min(kelvano_rows, key=lambda r: r["min_ms"])
            lines += [f"{case.name}: {speed_claim(best, r)}; target: {case.targets}" for r in mine if r is not best]
    return lines


# ---- the agreement check ----


def check_against_reference():
    """pyECT (and kelvano, where it has the functions) against tests/cubical_reference.py on small
    images and volumes with zero pixels anywhere, and on the first I1 images. Returns what it
    found, one line per comparison; raises AssertionError on a disagreement."""
    pyect = import_pyect()
    import torch

    rng = np.random.default_rng(SEED + 100)
    found = []

    def note(what, theirs, ours, cells):
        worst = float(np.abs(theirs.astype(np.float64) - ours).max())
        # float32 sums of up to `cells` terms of at most 1 each
        assert theirs.shape == ours.shape and worst <= 1e-6 * max(cells, 8), f"{what}: largest difference {worst}"
        found.append(f"{what}: agrees, largest difference {worst:.1e}")

    for shape in [(5, 7), (6, 6), (9, 4)]:
        image = (rng.integers(1, 256, shape) * (rng.random(shape) >= 0.3) / 255).astype(np.float32)
        v = kelvano.generate_2d_directions(12)
        complex_ = pyect.weighted_cubical(torch.from_numpy(image))
        radius = float(complex_[0][0].norm(dim=1).max())  # pyECT's own: the farthest non-zero pixel
        lin = (np.linspace(-radius, radius, 16) / max(shape)).astype(np.float32)
        theirs = pyect.WECT(torch.from_numpy(pyect_image_directions(v)), 16)(complex_).numpy().T
        note(f"weighted_cubical + WECT {shape}", theirs, cubical_ect(image[None], v, lin, construction="vertex", weighted=True)[0],
             image.size * 4)
        ecf = pyect.Image_ECF_2D(16)(torch.from_numpy(image)).numpy()
        intensities = np.linspace(0, 1, 16).astype(np.float32)
        assert np.array_equal(ecf, image_ecc(image[None], intensities, construction="vertex")[0]), f"Image_ECF_2D {shape}"
        found.append(f"Image_ECF_2D {shape}: identical")
    for shape in [(3, 4, 5), (4, 4, 4)]:
        volume = (rng.integers(1, 256, shape) * (rng.random(shape) >= 0.3) / 255).astype(np.float32)
        v = kelvano.generate_uniform_directions(10, 3, SEED)
        complex_ = pyect_complex(pyect, torch, volume)
        radius = float(complex_[0][0].norm(dim=1).max())
        lin = np.linspace(-radius, radius, 16).astype(np.float32)
        theirs = pyect.WECT(torch.from_numpy(np.ascontiguousarray(v.T)), 16)(complex_).numpy().T
        note(f"Complex + WECT {shape}", theirs, cubical_ect(volume[None], v, lin, construction="vertex", weighted=True)[0],
             volume.size * 8)
        ecf = pyect.Image_ECF_3D(16)(torch.from_numpy(volume)).numpy()
        intensities = np.linspace(0, 1, 16).astype(np.float32)
        assert np.array_equal(ecf, image_ecc(volume[None], intensities, construction="vertex")[0]), f"Image_ECF_3D {shape}"
        found.append(f"Image_ECF_3D {shape}: identical")

    workload = images_workload()
    first = {k: (a[:3] if k == "images" else a) for k, a in workload.items()}
    call, layout = pyect_images(first)
    reference = cubical_ect(first["images"], first["v"], first["lin"], construction="vertex", weighted=True)
    note("I1's first 3 images, pyECT with I1's thresholds", layout(call()), reference, 28 * 28 * 4)
    if hasattr(kelvano_shapes, "cubical_ect"):
        note("I1's first 3 images, kelvano", kelvano_cubical(first)[0](), reference, 28 * 28 * 4)
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true", help="the agreement check alone")
    parser.add_argument("--cases", nargs="*", default=[""], help="only cases whose name contains one of these texts")
    parser.add_argument("--repeats", type=int, default=7, help="rounds of measurements (default 7)")
    parser.add_argument("--min-seconds", type=float, default=0.2, help="least time of one measurement (default 0.2)")
    parser.add_argument("--json", default=str(HERE / "results" / "images.json"), help="where to write the results")
    parser.add_argument("--serve", nargs=6, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.serve:
        case, contender, inputs, result, threads, min_seconds = args.serve
        return serve(case, contender, inputs, result, int(threads), float(min_seconds))
    for line in check_against_reference():
        print(line, flush=True)
    if args.check:
        return
    cases = [c for c in CASES if any(text in c.name for text in args.cases)]
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        workdir = pathlib.Path(tmp)
        inputs_paths = {}
        for case in cases:
            if case.workload not in inputs_paths:
                inputs_paths[case.workload] = workdir / f"{case.workload}.npz"
                np.savez(inputs_paths[case.workload], **WORKLOADS[case.workload]())
            contenders = run_case(case, inputs_paths[case.workload], workdir, args)
            if contenders:
                print_rows(rows_of(case, contenders), header=not rows)
                rows += rows_of(case, contenders)
    print()
    for line in ratio_lines(rows):
        print(line)
    report = {
        "date": datetime.date.today().isoformat(),
        "cpu": cpu_model(),
        "logical_cpus": os.cpu_count(),
        "python": platform.python_version(),
        "numpy": np.__version__,
        "pyect": importlib.metadata.version("pyect"),
        "torch": importlib.metadata.version("torch"),
        "rows": rows,
    }
    out = pathlib.Path(args.json)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(report, indent=1))
    print(f"\n{report['date']}, {report['cpu']}; results in {out}")


if __name__ == "__main__":
    main()
