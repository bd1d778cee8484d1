"""Proves the float32 exponential of src/simd/vecmath.h over all 2^32 inputs on every target
this CPU runs (the baseline one, and AVX2 and AVX-512 on x86-64 or NEON on aarch64): error below
1 ULP everywhere, the special values right,
and the same bits from every target; then that the kernels' step built on its shortened variant
equals 1 / (exp(x) + 1) for every input on every target. Builds tests/native/exp_check.cpp and
step_check.cpp with the project's CMake build (tests/native_build.py), runs them and exits with status 1 if either fails.

    python scripts/check_exp.py [--stride S]     # S = 1 (the default) checks every bit pattern

It uses all cores (OpenMP); OMP_NUM_THREADS limits them.
"""
import argparse
import pathlib
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))
import native_build  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--stride", type=int, default=1, help="check every S-th bit pattern (default 1: all)")
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        build_dir = native_build.configure(tmp)
        native_build.build(build_dir, "exp_check", "step_check")
        status = 0
        for name in ("exp_check", "step_check"):
            exe = native_build.program(build_dir, name)
            start = time.monotonic()
            code = subprocess.run([str(exe), "--stride", str(args.stride)]).returncode
            print(f"{name} finished with status {code} after {time.monotonic() - start:.0f} s")
            status = status or code
        return status


if __name__ == "__main__":
    sys.exit(main())
