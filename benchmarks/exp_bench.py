"""Builds and runs the native micro-benchmark (benchmarks/native/exp_bench.cpp): G elements/s of
the vector exponential alone and of the kernels' forward and backward step loops, single-threaded,
per target, against plain loops on the platform's scalar expf.

    python benchmarks/exp_bench.py [--nodes N] [--rounds R] [--dirs D]
"""
import os
import pathlib
import subprocess
import sys
import tempfile

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "tests"))
import native_build  # noqa: E402


def main():
    with tempfile.TemporaryDirectory() as tmp:
        build_dir = native_build.configure(tmp)
        native_build.build(build_dir, "exp_bench")
        exe = native_build.program(build_dir, "exp_bench")
        return subprocess.run([str(exe), *sys.argv[1:]], env=dict(os.environ, OMP_NUM_THREADS="1")).returncode


if __name__ == "__main__":
    sys.exit(main())
