"""The examples that the README runs, on reduced sizes: the quick start, the Dask batch
example, the classification examples (digits, meshes and volumes) and the torch example that
learns directions on images."""
import importlib.util
import pathlib
import re
import subprocess
import sys

import numpy as np
import pytest

EXAMPLES = pathlib.Path(__file__).resolve().parent.parent / "examples"


def run_example(name, *args, cwd, timeout):
    return subprocess.run(
        [sys.executable, str(EXAMPLES / name), *args], capture_output=True, text=True, cwd=cwd, timeout=timeout
    )


def test_quickstart_summarises_each_shape_and_writes_the_figure(tmp_path):
    done = run_example("quickstart.py", "--output", "figure.png", cwd=tmp_path, timeout=120)
    assert done.returncode == 0, done.stderr
    rows = {}
    for line in done.stdout.splitlines():
        for name in ("circle", "two circles", "random graph", "torus mesh"):
            if line.startswith(name + " "):
                rows[name] = line[len(name):].split()
    assert list(rows) == ["circle", "two circles", "random graph", "torus mesh"]
    for name, (nodes, edges, faces, euler, top, *_) in rows.items():
        # Above the highest node the sharp transform counts the whole shape: V - E + F.
        assert int(nodes) - int(edges) + int(faces) == int(euler) == round(float(top)), name
    assert (tmp_path / "figure.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_dask_example_matches_a_single_process_run(tmp_path):
    done = run_example(
        "dask_batch.py",
        *("--workers", "2", "--clouds", "45", "--chunk", "8", "--points", "30"),
        *("--directions", "6", "--resolution", "12"),
        cwd=tmp_path,
        timeout=180,
    )
    assert done.returncode == 0, done.stdout + done.stderr
    assert "45 transforms of shape (12, 6) in 6 chunks on 2 workers" in done.stdout
    assert "bit-identical to the single-process run" in done.stdout


@pytest.fixture(scope="module")
def dask_batch():
    """examples/dask_batch.py as a module."""
    spec = importlib.util.spec_from_file_location("dask_batch", EXAMPLES / "dask_batch.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def stack_arguments():
    import dask.array as da

    x = da.zeros((4, 5, 3), chunks=(2, 5, 3), dtype=np.float32)
    v = np.eye(3, 2, dtype=np.float32)
    return [
        ((x, np.eye(2, dtype=np.float32), 1.0, 8), "the clouds have 3 coordinates but the directions have 2"),
        ((x.astype(np.float64), v, 1.0, 8), "x must be a float32 stack of clouds (B x N x P), got float64"),
        ((x[0], v, 1.0, 8), "x must be a float32 stack of clouds (B x N x P), got float32 of shape (5, 3)"),
        ((x, v.astype(np.float64), 1.0, 8), "v must be a float32 NumPy array of directions (P x M), got float64"),
        ((x, v[0], 1.0, 8), "v must be a float32 NumPy array of directions (P x M), got float32 of shape (2,)"),
        ((x, v, 1.0, 0), "resolution must be at least 1, got 0"),
    ]


@pytest.mark.parametrize("args, message", stack_arguments())
def test_dask_stack_checks_shapes_before_building_tasks(dask_batch, args, message):
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        dask_batch.ect_stack(*args)


def test_a_failing_dask_task_reaches_the_client_as_an_ordinary_exception(dask_batch):
    """A chunk that is not what its dask array declares (two coordinates where three were
    promised) passes the up-front checks and makes kelvano fail inside the task with its
    InternalFailure, a BaseException. The client must get an ordinary exception at once, where it
    used to wait forever."""
    import dask
    import dask.array as da
    from dask.distributed import Client, LocalCluster

    lying = da.from_delayed(dask.delayed(np.zeros)((2, 5, 2), np.float32), (2, 5, 3), np.float32)
    v = np.eye(3, 4, dtype=np.float32)
    with LocalCluster(n_workers=1, threads_per_worker=1, processes=False, dashboard_address=None) as cluster:
        with Client(cluster) as client:
            future = client.compute(dask_batch.ect_stack(lying, v, 1.0, 8))
            with pytest.raises(RuntimeError, match="^InternalFailure: matrices of shapes 5 x 2 and 3 x 4"):
                future.result(timeout=60)


def accuracies(stdout):
    """The mean cross-validated accuracies an example prints, one per model it scores."""
    return [float(part.split()[0]) for part in stdout.split("accuracy ")[1:]]


@pytest.mark.parametrize(
    "script, arguments, summary, better_than",
    [
        # Ten digit classes, scored with both constructions, counted and weighted: chance is 0.1.
        ("digits.py", ["--samples", "300", "--folds", "3"], "300 digits of 8 x 8 pixels, 16 directions x 8 thresholds", 0.6),
        # Four mesh classes, written to files and loaded back: chance is 0.25.
        ("meshes.py", ["--per-class", "8", "--folds", "2"], "32 meshes loaded from .off, .obj, .ply, .stl files", 0.4),
        # Four volume classes, coarsely voxelised, written to NIfTI and TIFF and loaded back: chance is 0.25.
        ("volumes.py", ["--per-class", "8", "--pitch", "0.15", "--folds", "2"], "32 volumes loaded from .nii.gz, .tif files", 0.4),
    ],
)
def test_classification_examples_on_reduced_sizes(tmp_path, script, arguments, summary, better_than):
    done = run_example(
        script, *arguments, "--directions", "16", "--resolution", "8", "--output", "figure.png", cwd=tmp_path,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    assert summary in done.stdout
    assert accuracies(done.stdout) and min(accuracies(done.stdout)) > better_than
    assert (tmp_path / "figure.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_torch_example_learns_to_classify_digits_through_the_image_layer(tmp_path):
    pytest.importorskip("torch")
    done = run_example("torch_images.py", "--quick", cwd=tmp_path, timeout=300)
    assert done.returncode == 0, done.stderr
    assert "400 digits of 8 x 8 pixels (300 to train, 100 to test), 4 directions x 16 thresholds" in done.stdout
    # Fixed, then learnt directions: each model from chance (0.1 for ten classes) to well above it.
    scores = re.findall(r"test accuracy ([\d.]+) before training, ([\d.]+) after", done.stdout)
    assert len(scores) == 2
    for before, after in scores:
        assert float(before) < 0.3 < 0.6 < float(after)
    assert "the directions turned by" in done.stdout
