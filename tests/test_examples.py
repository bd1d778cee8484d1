"""The examples that the README runs, on reduced sizes."""
import pathlib
import subprocess
import sys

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


def accuracy(stdout):
    """The mean cross-validated accuracy an example prints."""
    return float(stdout.split("accuracy ")[1].split()[0])


@pytest.mark.parametrize(
    "script, arguments, summary, better_than",
    [
        # Ten digit classes: chance is 0.1.
        ("digits.py", ["--samples", "300", "--folds", "3"], "300 digits, 16 directions x 8 thresholds", 0.6),
        # Four mesh classes, written to files and loaded back: chance is 0.25.
        ("meshes.py", ["--per-class", "8", "--folds", "2"], "32 meshes loaded from .off, .obj, .ply, .stl files", 0.4),
    ],
)
def test_classification_examples_on_reduced_sizes(tmp_path, script, arguments, summary, better_than):
    done = run_example(
        script, *arguments, "--directions", "16", "--resolution", "8", "--output", "figure.png", cwd=tmp_path,
        timeout=300,
    )
    assert done.returncode == 0, done.stderr
    assert summary in done.stdout
    assert accuracy(done.stdout) > better_than
    assert (tmp_path / "figure.png").read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"
