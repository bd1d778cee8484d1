"""The smoothed transform of images, forward and backward: kelvano_torch.cubical_ect against the
obvious PyTorch code on the same cells.

Workload (seeded, built here): 1,000 random grey 28 x 28 images (float32 in [0, 1), so in practice
no pixel is 0 and every cell is part of the shape), 64 directions (kelvano's uniform directions,
columns of unit length) x 64 thresholds evenly spaced on [-0.75, 0.75], scale 50, the vertex
construction, weighted. One round is the forward transform of every image, the loss
sum(out * G) for a fixed random G (1000 x 64 x 64), and its gradient with respect to the images
(the pixel values, which are the weights) and to the directions.

Contenders, both on 2 threads, in this process, taking turns round by round so that both see the
same host load; the table gives the best and the median of the rounds:
- torch: the obvious code. The cells of the pixel grid are listed once (vertex construction: every
  pixel a vertex, the horizontal and vertical edges between neighbours, the squares of four), each
  by the flat indices of its corners. Per batch of images: the vertex heights x @ v, a cell's height
  the largest of its corners' (amax), its weight the largest of its corners' pixel values (zero
  unless all its corners are non-zero), a sigmoid over the cell heights for every threshold and
  direction, times each image's sign * weight, summed by index_add_ into (image, threshold,
  direction); autograd gives the gradients, one backward pass per batch. A batch of B images makes
  tensors of B x 3,025 cells x 64 x 64 floats (50 MB per image); --batch sets B (the default 4
  peaks at about 650 MB; 2 at 350 MB, 8 at 1.2 GB, each about 20% faster per image than the last).
- kelvano: `kelvano_torch.cubical_ect(images, v, lin, scale=50.0, construction="vertex",
  weighted=True)` on the whole stack, then `backward`; skipped, with a note, while kelvano_torch
  lacks it.
Before timing, both are checked against tests/cubical_reference.py (forward and both gradients, in
float64) on 3 small images with zero pixels, and against each other on the workload's first call.

    python benchmarks/cubical_smooth.py                 # the check, then 5 rounds of each
    python benchmarks/cubical_smooth.py --check         # the check alone
    python benchmarks/cubical_smooth.py --images 100 --rounds 3 --contenders torch
"""
import os

# Before torch is imported: its intra-op pool reads this once.
os.environ["OMP_NUM_THREADS"] = "2"

import argparse  # noqa: E402
import datetime  # noqa: E402
import json  # noqa: E402
import pathlib  # noqa: E402
import platform  # noqa: E402
import statistics  # noqa: E402
import sys  # noqa: E402
import time  # noqa: E402

import numpy as np  # noqa: E402
import torch  # noqa: E402

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))
sys.path.insert(0, str(HERE.parent / "tests"))

import kelvano  # noqa: E402
import kelvano_shapes  # noqa: E402
from cubical_reference import smooth_cubical_ect, smooth_cubical_ect_backward  # noqa: E402
from run import cpu_model, measure_peak, speed_claim  # noqa: E402
from workloads import SEED  # noqa: E402

THREADS = 2
SIZE = (28, 28)
DIRECTIONS = 64
THRESHOLDS = 64
SCALE = 50.0


def workload(count):
    """The images, directions, thresholds and the fixed upstream gradient G, all float32. The
    seeded images have no zero pixel and no two corners of a cell at one value (`corner_ties`)."""
    rng = np.random.default_rng(SEED + 281)
    return dict(
        images=rng.random((count, *SIZE), dtype=np.float32),
        v=kelvano.generate_uniform_directions(DIRECTIONS, 2, SEED + 281),
        lin=np.linspace(-0.75, 0.75, THRESHOLDS, dtype=np.float32),
        grad_output=rng.normal(size=(count, THRESHOLDS, DIRECTIONS)).astype(np.float32),
    )


def corner_ties(images):
    """How many pairs of corners of a cell (neighbours along an axis or a diagonal) have one value:
    where there are none, the largest corner of every cell is unique and both sides' gradients
    of the weights follow the same route (torch's amax shares a tie out evenly)."""
    pairs = [(images[:, :-1], images[:, 1:]), (images[:, :, :-1], images[:, :, 1:]),
             (images[:, :-1, :-1], images[:, 1:, 1:]), (images[:, :-1, 1:], images[:, 1:, :-1])]
    return sum(int(np.count_nonzero(a == b)) for a, b in pairs)


# ---- the contenders: each takes the inputs and returns a round, which gives (out, grad_images,
# grad_v) ----


def grid_families(shape):
    """The cells of the vertex construction of a 2-D grid: (sign, corners (2**dim, K)) per family,
    corners as flat pixel indices."""
    grid = torch.arange(shape[0] * shape[1]).view(shape)
    return [
        (1.0, grid.reshape(1, -1)),
        (-1.0, torch.stack([grid[:-1, :], grid[1:, :]]).reshape(2, -1)),
        (-1.0, torch.stack([grid[:, :-1], grid[:, 1:]]).reshape(2, -1)),
        (1.0, torch.stack([grid[:-1, :-1], grid[:-1, 1:], grid[1:, :-1], grid[1:, 1:]]).reshape(4, -1)),
    ]


def torch_forward(families, x, images, v, lin, scale):
    """The smoothed weighted transform (B, T, D) of a batch of images (B, n0, n1)."""
    nh = x @ v  # (P, D)
    pixels = images.reshape(len(images), -1)  # (B, P)
    heights, weights = [], []
    for sign, corners in families:
        heights.append(nh[corners].amax(dim=0))  # (K, D)
        at_corners = pixels[:, corners]  # (B, 2**dim, K)
        weights.append(sign * at_corners.amax(dim=1) * (at_corners != 0).all(dim=1))  # (B, K)
    heights, weights = torch.cat(heights), torch.cat(weights, dim=1)  # (C, D), (B, C)
    steps = torch.sigmoid(scale * (lin.view(1, -1, 1) - heights.unsqueeze(1)))  # (C, T, D)
    terms = (weights[:, :, None, None] * steps).flatten(0, 1)  # (B * C, T, D)
    image_of_term = torch.arange(len(images)).repeat_interleave(weights.shape[1])
    out = torch.zeros(len(images), len(lin), v.shape[1], dtype=terms.dtype)
    return out.index_add_(0, image_of_term, terms)


def torch_contender(i, batch):
    families = grid_families(i["images"].shape[1:])
    x = torch.from_numpy(kelvano_shapes.cubical_coordinates(i["images"].shape[1:], "vertex"))
    lin, grad_output = torch.from_numpy(i["lin"]), torch.from_numpy(i["grad_output"])

    def one_round():
        v = torch.from_numpy(i["v"]).requires_grad_()
        outs, grads = [], []
        for start in range(0, len(i["images"]), batch):
            images = torch.from_numpy(i["images"][start:start + batch]).requires_grad_()
            out = torch_forward(families, x, images, v, lin, SCALE)
            (out * grad_output[start:start + batch]).sum().backward()
            outs.append(out.detach())
            grads.append(images.grad)
        return torch.cat(outs), torch.cat(grads), v.grad

    return one_round


def kelvano_contender(i, batch):
    import kelvano_torch

    lin, grad_output = torch.from_numpy(i["lin"]), torch.from_numpy(i["grad_output"])

    def one_round():
        images = torch.from_numpy(i["images"]).requires_grad_()
        v = torch.from_numpy(i["v"]).requires_grad_()
        out = kelvano_torch.cubical_ect(images, v, lin, scale=SCALE, construction="vertex", weighted=True)
        (out * grad_output).sum().backward()
        return out.detach(), images.grad, v.grad

    return one_round


CONTENDERS = {"torch": torch_contender, "kelvano": kelvano_contender}


def available(name):
    if name != "kelvano":
        return True
    import kelvano_torch

    return hasattr(kelvano_torch, "cubical_ect")


# ---- the checks ----


def small_inputs():
    """3 images of 5 x 6 with distinct pixel values and 30% zeros, directions with no component
    near 0 (so no corners tie and every gradient route is the reference's), thresholds and G."""
    rng = np.random.default_rng(SEED + 282)
    shape = (3, 5, 6)
    images = ((rng.permutation(90).reshape(shape) + 1) / 90 * (rng.random(shape) >= 0.3)).astype(np.float32)
    v = (rng.choice([-1, 1], (2, 8)) * rng.uniform(0.3, 1, (2, 8))).astype(np.float32)
    lin = np.linspace(-0.75, 0.75, 9, dtype=np.float32)
    return dict(images=images, v=v, lin=lin, grad_output=rng.normal(size=(3, 9, 8)).astype(np.float32))


def assert_close(what, got, expected, tolerance):
    worst = float(np.abs(np.asarray(got, np.float64) - expected).max())
    scale = max(1.0, float(np.abs(expected).max()))
    assert got.shape == expected.shape and worst <= tolerance * scale, f"{what}: largest difference {worst:.2e} (scale {scale:.2e})"
    return f"{what}: agrees, largest difference {worst:.1e}"


def check_against_reference(names):
    """Each contender's output and gradients against the float64 reference on small images; float32
    sums of about a hundred terms, and float32 heights in the gradients."""
    i = small_inputs()
    reference = smooth_cubical_ect(i["images"], i["v"], i["lin"], scale=SCALE, construction="vertex", weighted=True)
    grad_images, grad_v = smooth_cubical_ect_backward(
        i["images"], i["v"], i["lin"], i["grad_output"].astype(np.float64), scale=SCALE, construction="vertex", weighted=True)
    found = []
    for name in names:
        out, got_images, got_v = (t.numpy() for t in CONTENDERS[name](i, batch=2)())
        found.append(assert_close(f"{name} forward, 3 small images", out, reference, 1e-5))
        found.append(assert_close(f"{name} gradient of the images", got_images, grad_images, 1e-5))
        found.append(assert_close(f"{name} gradient of the directions", got_v, grad_v, 1e-4))
    return found


# ---- timing ----


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--check", action="store_true", help="the check against the reference alone")
    parser.add_argument("--images", type=int, default=1000, help="how many images (default 1000)")
    parser.add_argument("--rounds", type=int, default=5, help="timed rounds of each contender (default 5)")
    parser.add_argument("--batch", type=int, default=4, help="images per batch of the torch contender (default 4)")
    parser.add_argument("--contenders", nargs="*", default=list(CONTENDERS), choices=list(CONTENDERS))
    parser.add_argument("--json", default=str(HERE / "results" / "cubical_smooth.json"), help="where to write the results")
    args = parser.parse_args()
    torch.set_num_threads(THREADS)

    names = []
    for name in args.contenders:
        if available(name):
            names.append(name)
        else:
            print(f"contender {name} skipped: kelvano_torch has no cubical_ect yet", flush=True)
    for line in check_against_reference(names):
        print(line, flush=True)
    if args.check or not names:
        return

    inputs = workload(args.images)
    rounds, first, peaks = {}, {}, {}
    for name in names:
        rounds[name] = CONTENDERS[name](inputs, args.batch)
        first[name], peaks[name] = measure_peak(rounds[name])
    if len(names) == 2:
        compared = ["forward", "gradient of the images", "gradient of the directions"]
        ties = corner_ties(inputs["images"])
        if ties:
            print(f"the images have {ties} ties between corners of a cell: their gradients are not compared")
        for what, a, b in zip(compared, *first.values()):
            if not (ties and what == "gradient of the images"):
                print(assert_close(f"{names[0]} and {names[1]}, {what}", a.numpy(), b.numpy().astype(np.float64), 1e-4), flush=True)
    times = {name: [] for name in names}
    for _ in range(args.rounds):
        for name in names:
            start = time.perf_counter()
            rounds[name]()
            times[name].append(time.perf_counter() - start)

    rows = [
        {
            "contender": name,
            "images": args.images,
            "threads": THREADS,
            "min_ms": min(seconds) * 1e3,
            "median_ms": statistics.median(seconds) * 1e3,
            "best_us_per_image": min(seconds) / args.images * 1e6,
            "rounds": len(seconds),
            "first_call_peak_mb": peaks[name] / 2**20,
            **({"batch": args.batch} if name == "torch" else {}),
        }
        for name, seconds in times.items()
    ]
    print(f"\n{'contender':<10} {'best ms':>10} {'median ms':>10} {'best us/image':>14} {'peak MB':>8}")
    for r in rows:
        print(f"{r['contender']:<10} {r['min_ms']:>10.1f} {r['median_ms']:>10.1f} {r['best_us_per_image']:>14.1f} "
              f"{r['first_call_peak_mb']:>8.0f}")
    if len(rows) == 2:
        kelvano_row, torch_row = sorted(rows, key=lambda r: r["contender"] != "kelvano")
        print(f"\n{speed_claim(kelvano_row, torch_row)}; target: kelvano >= 20x torch")
    print(f"({args.rounds} rounds, {args.images} images, {THREADS} threads; load: {os.getloadavg()[0]:.2f})")
    report = {
        "date": datetime.date.today().isoformat(),
        "cpu": cpu_model(),
        "python": platform.python_version(),
        "torch": torch.__version__,
        "rows": rows,
    }
    out = pathlib.Path(args.json)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_text(json.dumps(report, indent=1))


if __name__ == "__main__":
    main()
