"""The bits of all 26 functions on fixed seeded inputs, compared with the recorded results of an
x86-64 build: a build for another instruction set, compiler or architecture must give exactly
these bits.

    python tests/bit_identity.py           # compare this build with the recorded results
    python tests/bit_identity.py --write   # record this build's results

The records change only when a result changes on purpose (a new rounding order, a new case);
regenerate them then, in the same commit, and say why in its message. Most functions are recorded
as one SHA-256 per case. The direction generators call the C library's sine, cosine, exp and log,
which may differ by an ulp from one platform to another, so their outputs are kept whole and
compared within 2 ulp. Every other function is fed its inputs directly (never a generator's
output), so that its bits do not depend on the C library.
"""
import argparse
import hashlib
import json
import os
import pathlib
import sys
import zlib

import numpy as np

import kelvano

F32, I64 = np.float32, np.int64
HERE = pathlib.Path(__file__).resolve().parent
HASHES = HERE / "bit_identity_hashes.json"
GENERATOR_OUTPUTS = HERE / "bit_identity_generators.npz"
LIBM_FUNCTIONS = {
    "generate_uniform_directions",
    "generate_2d_directions",
    "generate_multiview_directions",
    "generate_spherical_grid_directions",
}
MAX_GENERATOR_ULPS = 2
# Sizes chosen so that every vector width (4, 8 and 16 lanes) leaves a tail, besides sizes of one
# and whole multiples of 16.
SHAPES = {"single": (1, 1, 1), "small": (37, 3, 5), "tails": (203, 17, 33), "whole": (128, 64, 64)}
SPECIAL = np.array([np.nan, np.inf, -np.inf, 0.0, -0.0, 3e38, -3e38, 1e-40], F32)


class Source:
    """Seeded inputs from the raw words of PCG64, whose stream NumPy keeps fixed across versions
    and platforms (its distributions may change between releases; these few lines cannot)."""

    def __init__(self, label):
        self.bits = np.random.PCG64(zlib.crc32(label.encode()))

    def unit(self, shape):
        """Uniform float64 values on [0, 1), each a multiple of 2**-53."""
        count = int(np.prod(shape, dtype=np.int64))
        return (self.bits.random_raw(count) >> np.uint64(11)).astype(np.float64).reshape(shape) * 2.0**-53

    def floats(self, shape, low=-1.2, high=1.2):
        return (low + (high - low) * self.unit(shape)).astype(F32)

    def integers(self, shape, high):
        return (self.bits.random_raw(int(np.prod(shape, dtype=np.int64))) % np.uint64(high)).astype(I64).reshape(shape)

    def with_specials(self, a):
        """A copy of `a` with every special value at a few seeded places."""
        a = a.copy()
        flat = a.reshape(-1)
        places = self.integers((len(SPECIAL), 2), flat.size)
        for value, where in zip(SPECIAL, places):
            flat[where] = value
        return a


def node_arguments(label, shape, objects=3, special=False):
    """Heights, object indices, thresholds and an output gradient for N nodes, D directions and
    T thresholds."""
    n, d, t = shape
    src = Source(label)
    nh = src.floats((n, d))
    return {
        "nh": src.with_specials(nh) if special else nh,
        "batch": src.integers(n, objects),
        "lin": kelvano.generate_lin(1.0, t),
        "grad_output": src.floats((objects, t, d), -2.0, 2.0),
        "src": src,
    }


def point_cases():
    """The point-type transforms (and their parallel twins) on every shape and on heights with
    special values."""
    shaped = [(name, SHAPES[name], False) for name in SHAPES] + [("specials", SHAPES["tails"], True)]
    for label, shape, special in shaped:
        objects = 1 if shape[0] == 1 else 3
        a = node_arguments(label, shape, objects, special)
        nh, batch, lin, grad = a["nh"], a["batch"], a["lin"], a["grad_output"]
        for scale in (50.0, 3.5) if label == "tails" else (50.0,):
            tag = f"{label}, scale {scale}"
            yield "compute_ect_points_forward", tag, (nh, batch, lin, objects, scale)
            yield "compute_ect_points_forward_parallel", tag, (nh, batch, lin, objects, scale)
            yield "compute_ect_points_backward", tag, (nh, batch, lin, grad, scale)
            yield "compute_ect_points_backward_parallel", tag, (nh, batch, lin, grad, scale)
            yield "compute_ect_points_derivative_forward", tag, (nh, batch, lin, objects, 2 * scale)
            yield "compute_ect_points_derivative_backward", tag, (nh, batch, lin, grad, 2 * scale)


def complex_cases():
    """Graph and mesh transforms: random edges and triangles over the nodes."""
    for label in ("small", "tails", "whole"):
        n, d, t = SHAPES[label]
        a = node_arguments(f"complex {label}", (n, d, t))
        src = a["src"]
        nh, batch, lin, grad = a["nh"], a["batch"], a["lin"], a["grad_output"]
        edges = src.integers((2, 2 * n), n)
        faces = src.integers((3, n), n)
        yield "compute_ect_edges_forward", label, (nh, batch, edges, lin, 3)
        yield "compute_ect_edges_backward", label, (nh, batch, edges, lin, grad)
        yield "compute_ect_faces_forward", label, (nh, batch, edges, faces, lin, 3)
        yield "compute_ect_faces_backward", label, (nh, batch, edges, faces, lin, grad)


def channel_cases():
    for label in ("single", "small", "tails", "whole"):
        n, d, t = SHAPES[label]
        a = node_arguments(f"channels {label}", (n, d, t), special=label == "tails")
        src = a["src"]
        channels = src.integers(n, 4)
        grad = src.floats((3, d, t, 4), -2.0, 2.0)
        yield "compute_ect_channels_forward", label, (a["nh"], a["batch"], channels, a["lin"], 3, 4)
        yield "compute_ect_channels_forward_parallel", label, (a["nh"], a["batch"], channels, a["lin"], 3, 4)
        yield "compute_ect_channels_backward", label, (a["nh"], a["batch"], channels, a["lin"], grad)


def count_cases():
    """Hard-threshold counts, with special heights and resolutions that leave vector tails."""
    for label, (n, d), resolution, special in [
        ("single", (1, 1), 1, False),
        ("tails", (203, 17), 33, True),
        ("wide", (1029, 67), 130, False),
    ]:
        src = Source(f"counts {label}")
        nh = src.floats((n, d))
        nh = src.with_specials(nh) if special else nh
        batch = src.integers(n, 5)
        yield "compute_fast_ect", label, (nh, resolution)
        yield "compute_fast_ect_parallel", label, (nh, resolution)
        yield "compute_fast_ect_batched", label, (nh, batch, 5, resolution)
        yield "compute_fast_ect_batched_parallel", label, (nh, batch, 5, resolution)


def height_cases():
    """Node heights (dot products rounded in a fixed order) and the batch pipeline."""
    for label, (b, n, p, m) in [("single", (1, 1, 1, 1)), ("tails", (3, 37, 3, 17)), ("wide", (2, 67, 7, 64))]:
        src = Source(f"heights {label}")
        x = src.floats((b, n, p))
        v = src.floats((p, m))
        yield "compute_node_heights", label, (src.with_specials(x[0]) if label == "tails" else x[0], v)
        yield "compute_node_heights_batch_parallel", label, (x, v)
        yield "compute_ect_batch_parallel", label, (x, v, 1.25, 33)


def direction_cases():
    src = Source("directions")
    v = src.floats((3, 37))
    v[:, 5] = 0.0
    v[:, 6] = 1e-12
    v[:, 7] = [np.inf, 1.0, 0.0]
    v[:, 8] = [np.nan, 1.0, 0.0]
    yield "normalize_directions", "3 x 37 with zero, tiny and special columns", (v,)
    yield "normalize_directions", "17 x 5", (src.floats((17, 5), -30.0, 30.0),)
    for radius, resolution in [(1.0, 64), (0.7, 33), (2.5, 1), (1e30, 7)]:
        yield "generate_lin", f"{radius}, {resolution}", (radius, resolution)
    for args in [(1, 1, 0), (17, 3, 7), (100, 5, 2**63 + 5), (33, 2, 1)]:
        yield "generate_uniform_directions", str(args), args
    for count in (1, 7, 64, 1000):
        yield "generate_2d_directions", str(count), (count,)
    for args in [(10, 2), (37, 4), (5, 7)]:
        yield "generate_multiview_directions", str(args), args
    for args in [(1, 1), (7, 5), (16, 9)]:
        yield "generate_spherical_grid_directions", str(args), args


def cases():
    """(function name, case label, positional arguments) for every case, in a fixed order."""
    for group in (point_cases, complex_cases, channel_cases, count_cases, height_cases, direction_cases):
        yield from group()


def results():
    """{"name[label]": result} of this build."""
    return {f"{name}[{label}]": getattr(kelvano, name)(*args) for name, label, args in cases()}


def digest(a):
    """SHA-256 of dtype, shape and bits. Every NaN counts as one: which payload survives when two
    NaNs meet in an addition depends on the operand order, which the compiler may swap."""
    a = np.ascontiguousarray(a).copy()
    a[np.isnan(a)] = np.nan
    return hashlib.sha256(f"{a.dtype.str}{a.shape}".encode() + a.tobytes()).hexdigest()


def ulp_distance(a, b):
    """Units in the last place between float32 arrays of one shape, element by element, counted
    across zero (NaN against NaN is 0, NaN against a number is far)."""
    def ordered(x):
        i = x.view(np.int32).astype(np.int64)
        return np.where(i < 0, -(2**31) - i, i)

    both_nan = np.isnan(a) & np.isnan(b)
    return np.where(both_nan, 0, np.abs(ordered(a) - ordered(b)))


def write(current):
    hashes = {key: digest(value) for key, value in current.items() if key.split("[")[0] not in LIBM_FUNCTIONS}
    HASHES.write_text(json.dumps(hashes, indent=1) + "\n")
    generated = {key: value for key, value in current.items() if key.split("[")[0] in LIBM_FUNCTIONS}
    np.savez_compressed(GENERATOR_OUTPUTS, **generated)


def differences(current):
    """{"name[label]": what differs} between this build and the records; empty when all agree."""
    hashes = json.loads(HASHES.read_text())
    with np.load(GENERATOR_OUTPUTS) as stored:
        generated = {key: stored[key] for key in stored.files}
    found = {}
    for key in sorted(set(current) - set(hashes) - set(generated)):
        found[key] = "no record (regenerate the records)"
    for key in sorted((set(hashes) | set(generated)) - set(current)):
        found[key] = "recorded but no longer computed (regenerate the records)"
    for key, expected in hashes.items():
        if key in current and digest(current[key]) != expected:
            found[key] = "different bits"
    for key, expected in generated.items():
        if key not in current:
            continue
        if current[key].shape != expected.shape:
            found[key] = f"shape {current[key].shape}, recorded {expected.shape}"
            continue
        worst = int(ulp_distance(current[key], expected).max(initial=0))
        if worst > MAX_GENERATOR_ULPS:
            found[key] = f"{worst} ulp from the recorded output"
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--write", action="store_true", help="record this build's results")
    current = results()
    if parser.parse_args().write:
        write(current)
        print(f"recorded {len(current)} cases of {len({key.split('[')[0] for key in current})} functions")
        return 0
    found = differences(current)
    for key, what in found.items():
        print(f"DIFFERS {key}: {what}")
    functions = {key.split("[")[0] for key in current}
    target = os.environ.get("KELVANO_SIMD") or "the best for this CPU"
    print(f"bit identity, target {target}: {len(current) - len(found)} of {len(current)} cases"
          f" of {len(functions)} functions agree")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
