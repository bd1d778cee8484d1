"""The examples that the README runs: the quick start and the Dask batch example."""
import pathlib
import subprocess
import sys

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
