"""How fast `load_mesh` reads a binary STL next to trimesh's own parse, and its peak memory on a
large file. trimesh's load with process=True, which merges vertices as load_mesh does (but
derives no edges), runs too.

The surface is a seeded random height field on an n x n grid (2 (n - 1)^2 triangles), written as
binary STL with NumPy, so that every vertex is shared by up to six triangles as in a real mesh.
Timings are the best of several rounds in one process per file (the file is in the page cache
after the first read); each peak comes from a fresh process that loads the file once.

    python benchmarks/mesh_loading.py                          # 2,000,000 triangles; 1 GiB for memory
    python benchmarks/mesh_loading.py --big-mib 0 --rounds 5   # timings only
"""
import argparse
import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

from run import UNFAIR_ENV, measure_peak  # noqa: E402

STL_RECORD = np.dtype([("normal", "<f4", 3), ("corners", "<f4", (3, 3)), ("attribute", "<u2")])


# The bare parses, and trimesh's load that merges vertices as load_mesh does (without edges).
CONTENDERS = ("load_mesh", "trimesh.load(process=False)", "trimesh.exchange.stl.load_stl", "trimesh.load(process=True)")
BARE_PARSES = CONTENDERS[1:3]


def contender(name):
    """A call that reads the file at a path; each imports only its own library, so that a
    process's peak holds no one else's modules."""
    if name == "load_mesh":
        from kelvano_shapes import load_mesh

        return load_mesh
    import trimesh

    if name.startswith("trimesh.load("):
        process = name == "trimesh.load(process=True)"
        return lambda path: trimesh.load(path, file_type="stl", process=process)

    def stl_parse(path):
        with open(path, "rb") as file:
            return trimesh.exchange.stl.load_stl(file)

    return stl_parse


def grid_side(triangles):
    return int(round((triangles / 2) ** 0.5)) + 1


def write_height_field(path, side, seed=2026):
    """A binary STL of the height field, written a strip of rows at a time so that the writer
    never holds the whole file."""
    heights = np.random.default_rng(seed).uniform(0, 0.1, (side, side)).astype(np.float32)
    axis = np.linspace(0, 1, side, dtype=np.float32)
    cells = side - 1
    with open(path, "wb") as file:
        file.write(b"kelvano benchmark height field".ljust(80, b" "))
        file.write(np.uint32(2 * cells * cells).tobytes())
        for row in range(0, cells, 256):
            rows = np.arange(row, min(row + 256, cells))
            i, j = np.meshgrid(rows, np.arange(cells), indexing="ij")
            i, j = i.ravel(), j.ravel()

            def corner(di, dj):
                return np.stack([axis[j + dj], axis[i + di], heights[i + di, j + dj]], axis=-1)

            a, b, c, d = corner(0, 0), corner(0, 1), corner(1, 1), corner(1, 0)
            records = np.zeros(2 * len(i), STL_RECORD)
            records["corners"][0::2] = np.stack([a, b, c], axis=1)
            records["corners"][1::2] = np.stack([a, c, d], axis=1)
            file.write(records.tobytes())


def child_times(path, rounds):
    calls = {name: contender(name) for name in CONTENDERS}
    best = {name: float("inf") for name in calls}
    for _ in range(rounds):
        for name, call in calls.items():
            start = time.perf_counter()
            result = call(path)
            best[name] = min(best[name], time.perf_counter() - start)
            if name == "load_mesh":
                sizes = [len(result.points), result.edges.shape[1], result.faces.shape[1]]
            del result
    print(json.dumps({"best": best, "sizes": sizes}))


def child_peak(name, path):
    call = contender(name)
    result, added = measure_peak(lambda: call(path))
    del result
    with open("/proc/self/status") as status:
        peak = next(int(line.split()[1]) * 1024 for line in status if line.startswith("VmHWM:"))
    print(json.dumps({"added": added, "process": peak}))


def run_child(*args):
    env = {key: value for key, value in os.environ.items() if key not in UNFAIR_ENV}
    proc = subprocess.run([sys.executable, __file__, *map(str, args)], capture_output=True, text=True, env=env)
    if proc.returncode != 0:
        return {"error": (proc.stderr.strip().splitlines() or ["killed"])[-1]}
    return json.loads(proc.stdout)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--triangles", type=int, default=2_000_000, help="size of the timed file")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--big-mib", type=int, default=1024, help="size of the file for peak memory; 0 skips it")
    parser.add_argument("--dir", default=tempfile.gettempdir(), help="where the files are written")
    args = parser.parse_args()
    workdir = pathlib.Path(tempfile.mkdtemp(prefix="mesh_loading-", dir=args.dir))
    try:
        side = grid_side(args.triangles)
        path = workdir / "timed.stl"
        write_height_field(path, side)
        cells = side - 1
        expected = [side * side, 3 * cells * cells + 2 * cells, 2 * cells * cells]
        print(f"binary STL of {2 * cells * cells:,} triangles, {path.stat().st_size / 2**20:.0f} MiB; "
              f"best of {args.rounds}")
        row = run_child("--times", path, args.rounds)
        if "error" in row:
            print(f"  failed: {row['error']}")
        else:
            reference = min(row["best"][name] for name in BARE_PARSES)
            for name, seconds in row["best"].items():
                print(f"  {name:32} {seconds:8.2f} s  {seconds / reference:5.2f} x the fastest bare parse")
            verdict = "as expected" if row["sizes"] == expected else f"expected {expected}"
            print(f"  load_mesh: {row['sizes'][0]:,} vertices, {row['sizes'][1]:,} edges, "
                  f"{row['sizes'][2]:,} faces ({verdict})")
        path.unlink()
        if args.big_mib:
            big_mib = args.big_mib
            # The file must fit with room to spare for everything else on the disk.
            free_mib = shutil.disk_usage(workdir).free // 2**20
            if big_mib > free_mib // 2:
                big_mib = free_mib // 2
                print(f"only {free_mib} MiB free: the large file is {big_mib} MiB instead of {args.big_mib} MiB")
            path = workdir / "large.stl"
            write_height_field(path, grid_side((big_mib * 2**20 - 84) // STL_RECORD.itemsize))
            size = path.stat().st_size
            print(f"peak memory reading a binary STL of {size / 2**20:.0f} MiB (one fresh process each)")
            for name in CONTENDERS:
                peak = run_child("--peak", name, path)
                if "error" in peak:
                    print(f"  {name:32} failed: {peak['error']}")
                    continue
                process, added = peak["process"], peak["added"]
                print(f"  {name:32} process peak {process / 2**20:7.0f} MiB ({process / size:4.2f} x the file); "
                      f"added by the call {added / 2**20:7.0f} MiB ({added / size:4.2f} x)")
    finally:
        shutil.rmtree(workdir)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--times"]:
        child_times(sys.argv[2], int(sys.argv[3]))
    elif sys.argv[1:2] == ["--peak"]:
        child_peak(sys.argv[2], sys.argv[3])
    else:
        main()
