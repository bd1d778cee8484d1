"""Builds small C++ test programs against the kernels (everything under src/ but the Python
boundary), with the module's own compiler flags, for checks that need native entry points."""
import concurrent.futures
import os
import pathlib
import shlex
import shutil
import subprocess

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"
NATIVE = pathlib.Path(__file__).resolve().parent / "native"

# The flags of CMakeLists.txt: every float32 operation rounds on its own. The instruction sets of
# the vector targets are no flags: src/simd/foreach_target.h gives them to the targets' code.
# CXXFLAGS adds to them, as it does for CMake (e.g. -stdlib=libc++ with Clang).
COMMON_FLAGS = [
    "-std=c++20", "-O3", "-ffp-contract=off", "-fno-math-errno", "-fopenmp", f"-I{SRC}", f"-I{NATIVE}",
    *shlex.split(os.environ.get("CXXFLAGS", "")),
]


def compiler():
    return os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")


def kernel_sources():
    return sorted(p for p in SRC.rglob("*.cpp") if p.parent.name != "lib")


def compile_objects(out_dir):
    """Compiles every kernel source once into `out_dir`, one compiler per core; returns the
    object paths."""

    def compile_one(source):
        obj = out_dir / (source.relative_to(SRC).as_posix().replace("/", "__") + ".o")
        subprocess.run([compiler(), *COMMON_FLAGS, "-c", str(source), "-o", str(obj)], check=True)
        return obj

    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        return list(pool.map(compile_one, kernel_sources()))


def build_program(name, sources, objects, out_dir):
    """Compiles `sources` and links them with the kernel objects into the executable
    out_dir/name; returns its path."""
    own = []
    for source in map(pathlib.Path, sources):
        obj = out_dir / f"{name}__{source.stem}.o"
        subprocess.run([compiler(), *COMMON_FLAGS, "-c", str(source), "-o", str(obj)], check=True)
        own.append(obj)
    exe = out_dir / name
    subprocess.run([compiler(), *COMMON_FLAGS, *map(str, own), *map(str, objects), "-o", str(exe)], check=True)
    return exe


def link_program(name, objects, out_dir):
    """Compiles tests/native/{name}.cpp and links it with the kernel objects."""
    return build_program(name, [NATIVE / f"{name}.cpp"], objects, out_dir)
