"""How much memory a call really touches when one count is large and the arrays are tiny.

Linux overcommits: an allocation of up to about the machine's RAM + swap succeeds at once and the
pages are only taken when written. So a call whose result is a few GiB too many does not fail
with MemoryError; it is killed (or gets another process killed) when it writes the pages. This
script shows, per function, the bytes of the result and the peak resident memory the call
added, at a size that is safe to run; the ratio tells which calls would take their whole
result (or more) at a size close to the machine's memory.

    python benchmarks/touched_memory.py            # results of 256 MiB
    python benchmarks/touched_memory.py --mib 64
"""
import argparse
import json
import os
import subprocess
import sys

import numpy as np

F32, I64 = np.float32, np.int64


def cases(elements):
    """label: (call, what scales[, number of work items]). Arrays are tiny; one count gives about
    `elements` floats (or elements / 64 work items)."""
    import kelvano as k
    import kelvano_shapes as shapes

    def z(*shape, dtype=F32):
        return np.zeros(shape, dtype)

    one_node = (z(1, 1), z(1, dtype=I64), z(1))
    two_dirs = (z(1, 2), z(1, dtype=I64), z(1))
    return {
        "generate_lin(1, R)": (lambda: k.generate_lin(1.0, elements), "resolution"),
        "generate_2d_directions(n)": (lambda: k.generate_2d_directions(elements // 2), "num_thetas"),
        "generate_uniform_directions(n, 1, 0)": (lambda: k.generate_uniform_directions(elements, 1, 0), "num_thetas"),
        "generate_multiview_directions(n, 1)": (lambda: k.generate_multiview_directions(elements, 1), "num_thetas"),
        "compute_ect_points_forward(dim_size=G)": (lambda: k.compute_ect_points_forward(*one_node, elements), "dim_size"),
        "compute_ect_points_forward_parallel(dim_size=G)": (
            lambda: k.compute_ect_points_forward_parallel(*two_dirs, elements // 2),
            "dim_size",
        ),
        "compute_ect_edges_forward(dim_size=G)": (
            lambda: k.compute_ect_edges_forward(z(1, 1), z(1, dtype=I64), z(2, 0, dtype=I64), z(1), elements),
            "dim_size",
        ),
        "compute_ect_faces_forward(dim_size=G)": (
            lambda: k.compute_ect_faces_forward(
                z(1, 1), z(1, dtype=I64), z(2, 0, dtype=I64), z(3, 0, dtype=I64), z(1), elements
            ),
            "dim_size",
        ),
        "compute_ect_channels_forward(G, Q)": (
            lambda: k.compute_ect_channels_forward(z(1, 1), z(1, dtype=I64), z(1, dtype=I64), z(1), 2**13, elements // 2**13),
            "dim_size x max_channels",
        ),
        "compute_ect_channels_forward_parallel(G, Q)": (
            lambda: k.compute_ect_channels_forward_parallel(
                z(1, 2), z(1, dtype=I64), z(1, dtype=I64), z(1), 2**12, elements // 2**13
            ),
            "dim_size x max_channels",
        ),
        "compute_fast_ect(nh, R)": (lambda: k.compute_fast_ect(z(1, 1), elements), "resolution"),
        "compute_fast_ect_parallel(nh, R)": (lambda: k.compute_fast_ect_parallel(z(1, 2), elements // 2), "resolution"),
        "compute_fast_ect_batched(dim_size=G)": (
            lambda: k.compute_fast_ect_batched(z(1, 1), z(1, dtype=I64), elements, 1),
            "dim_size",
        ),
        "compute_fast_ect_batched_parallel(dim_size=G)": (
            lambda: k.compute_fast_ect_batched_parallel(z(1, 2), z(1, dtype=I64), elements // 2, 1),
            "dim_size",
        ),
        "compute_ect_batch_parallel(resolution=R), one cloud": (
            lambda: k.compute_ect_batch_parallel(z(1, 1, 1), z(1, 1), 1.0, elements),
            "resolution",
        ),
        "compute_ect_batch_parallel(resolution=R), no cloud": (
            lambda: k.compute_ect_batch_parallel(z(0, 1, 1), z(1, 1), 1.0, elements),
            "resolution (the grid alone)",
        ),
        "compute_fast_ect(broadcast nh)": (
            lambda: k.compute_fast_ect(np.broadcast_to(F32(0), (elements, 1)), 1),
            "rows of a zero-stride nh (its owned copy)",
        ),
        "kelvano_shapes.exact_ect(dim_size=G)": (
            lambda: shapes.exact_ect(z(1, 1), z(1), batch=z(1, dtype=I64), dim_size=elements),
            "dim_size",
        ),
        "kelvano_shapes.exact_ect_parallel(dim_size=G)": (
            lambda: shapes.exact_ect_parallel(z(1, 2), z(1), batch=z(1, dtype=I64), dim_size=elements // 2),
            "dim_size",
        ),
        "kelvano_shapes.ect_edges_forward_parallel(dim_size=G)": (
            lambda: shapes.ect_edges_forward_parallel(z(1, 2), z(1, dtype=I64), z(2, 0, dtype=I64), z(1), elements // 2),
            "dim_size",
        ),
        "kelvano_shapes.ect_faces_forward_parallel(dim_size=G)": (
            lambda: shapes.ect_faces_forward_parallel(
                z(1, 2), z(1, dtype=I64), z(2, 0, dtype=I64), z(3, 0, dtype=I64), z(1), elements // 2
            ),
            "dim_size",
        ),
        # The same transforms on a real batch: 8 nodes and 8 edges (and faces) in every object,
        # 4 directions and 1024 thresholds. Each object's working rows are then written, not just
        # reserved, so these are the peaks of a real call; the inputs (made before the call, and
        # copied by it) are about 3 % of the result.
        **dense_cases(elements),
        # Many work items with tiny partial results: the parallel map's bookkeeping per item.
        "compute_fast_ect_parallel(empty nh of D columns, 1)": (
            lambda: k.compute_fast_ect_parallel(z(0, elements // 64), 1),
            "directions (items); result 4 bytes each",
            elements // 64,
        ),
        "compute_ect_points_forward_parallel(empty nh of D columns)": (
            lambda: k.compute_ect_points_forward_parallel(z(0, elements // 64), z(0, dtype=I64), z(1), 1),
            "directions (items); result 4 bytes each",
            elements // 64,
        ),
        "compute_node_heights_batch_parallel(B empty clouds)": (
            lambda: k.compute_node_heights_batch_parallel(z(elements // 64, 0, 0), z(0, 0)),
            "clouds (items); result empty",
            elements // 64,
        ),
    }


def dense_cases(elements):
    """label: (call, what scales) for batches of `elements` // 4096 objects of 8 nodes each."""
    import kelvano as k
    import kelvano_shapes as shapes

    dirs, thresholds, nodes = 4, 1024, 8
    objects = max(elements // (dirs * thresholds), 1)

    # Made here, before the measured call. Object g's nodes form a ring of 8 edges and a fan of
    # 8 triangles (node i with i + 1 and i + 2).
    rng = np.random.default_rng(0)
    nh = rng.uniform(-1, 1, (nodes * objects, dirs)).astype(F32)
    batch = np.repeat(np.arange(objects, dtype=I64), nodes)
    ring = np.arange(objects)[:, None] * nodes + np.arange(nodes)[None, :]
    corner = [np.arange(objects)[:, None] * nodes + (np.arange(nodes)[None, :] + step) % nodes for step in range(3)]
    edges = np.stack([ring.ravel(), corner[1].ravel()])
    faces = np.stack([c.ravel() for c in corner])
    lin = np.linspace(-1, 1, thresholds, dtype=F32)

    def case(run):
        return lambda: run(nh, batch, edges, faces, lin, objects)

    scaled = f"dim_size, {nodes} nodes each"
    return {
        "dense kelvano_shapes.exact_ect": (case(lambda nh, b, e, f, lin, g: shapes.exact_ect(
            nh, lin, batch=b, edge_index=e, face=f, dim_size=g)), scaled),
        "dense kelvano_shapes.exact_ect_parallel": (case(lambda nh, b, e, f, lin, g: shapes.exact_ect_parallel(
            nh, lin, batch=b, edge_index=e, face=f, dim_size=g)), scaled),
        "dense compute_ect_points_forward": (case(lambda nh, b, e, f, lin, g: k.compute_ect_points_forward(
            nh, b, lin, g)), scaled),
        "dense compute_ect_points_forward_parallel": (case(
            lambda nh, b, e, f, lin, g: k.compute_ect_points_forward_parallel(nh, b, lin, g)), scaled),
        "dense compute_ect_edges_forward": (case(lambda nh, b, e, f, lin, g: k.compute_ect_edges_forward(
            nh, b, e, lin, g)), scaled),
        "dense compute_ect_faces_forward": (case(lambda nh, b, e, f, lin, g: k.compute_ect_faces_forward(
            nh, b, e, f, lin, g)), scaled),
        "dense kelvano_shapes.ect_edges_forward_parallel": (case(
            lambda nh, b, e, f, lin, g: shapes.ect_edges_forward_parallel(nh, b, e, lin, g)), scaled),
        "dense kelvano_shapes.ect_faces_forward_parallel": (case(
            lambda nh, b, e, f, lin, g: shapes.ect_faces_forward_parallel(nh, b, e, f, lin, g)), scaled),
    }


def run_one(label, elements):
    from run import measure_peak

    call, scaled, *items = cases(elements)[label]
    result, peak = measure_peak(call)
    print(json.dumps({"scaled": scaled, "result": result.nbytes, "peak": peak, "items": (items or [0])[0]}))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--mib", type=int, default=256, help="size the scaled count aims at")
    args = parser.parse_args()
    elements = args.mib * 2**20 // 4
    print(f"{'call':58} {'scaled count':42} {'result MiB':>10} {'peak MiB':>9} {'peak/result':>11}")
    for label in cases(1):
        proc = subprocess.run(
            [sys.executable, __file__, "--one", label, str(elements)],
            capture_output=True, text=True, env=dict(os.environ, OMP_NUM_THREADS="2"),
        )
        if proc.returncode != 0:
            print(f"{label:58} failed: {proc.stderr.strip().splitlines()[-1:]}")
            continue
        row = json.loads(proc.stdout)
        ratio = f"{row['peak'] / row['result']:11.2f}" if row["result"] >= 2**20 else f"{'-':>11}"
        per_item = f"  ({row['peak'] / row['items']:.0f} bytes per item)" if row["items"] else ""
        print(f"{label:58} {row['scaled']:42} {row['result'] / 2**20:10.1f} {row['peak'] / 2**20:9.1f} {ratio}{per_item}")


if __name__ == "__main__":
    if len(sys.argv) == 4 and sys.argv[1] == "--one":
        run_one(sys.argv[2], int(sys.argv[3]))
    else:
        main()
