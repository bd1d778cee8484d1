"""Builds the native check programs (tests/native) and benchmarks (benchmarks/native) with the
project's own CMake build, configured with KELVANO_NATIVE_CHECKS: the same sources, flags and
kernel objects as the modules. CXX and CXXFLAGS are followed as CMake follows them (for example
CXX=clang++-16 CXXFLAGS=-stdlib=libc++)."""
import json
import os
import pathlib
import shlex
import shutil
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SRC = ROOT / "src"


def cmake():
    """The cmake of this environment (the test extra installs one), or of the system."""
    here = pathlib.Path(sys.executable).parent / "cmake"
    return str(here) if here.exists() else shutil.which("cmake")


def compiler():
    return os.environ.get("CXX") or shutil.which("g++") or shutil.which("c++")


def configure(build_dir):
    """Configures a build of the native programs in `build_dir`; returns it."""
    build_dir = pathlib.Path(build_dir)
    generator = ["-G", "Ninja"] if shutil.which("ninja") or (pathlib.Path(sys.executable).parent / "ninja").exists() else []
    subprocess.run(
        [cmake(), "-S", str(ROOT), "-B", str(build_dir), *generator, "-DCMAKE_BUILD_TYPE=Release",
         "-DKELVANO_NATIVE_CHECKS=ON", "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON",
         f"-DPython_EXECUTABLE={sys.executable}"],
        check=True, capture_output=True, text=True,
    )
    return build_dir


def build(build_dir, *targets):
    """Builds `targets` (every native program when none is named)."""
    names = targets or [p.stem for p in (ROOT / "tests" / "native").glob("*.cpp")] + ["exp_bench"]
    subprocess.run([cmake(), "--build", str(build_dir), "--parallel", str(os.cpu_count() or 1), "--target", *names],
                   check=True, capture_output=True, text=True)


def program(build_dir, name):
    """The path of the built program `name` (tests/native/{name}.cpp, or exp_bench)."""
    return pathlib.Path(build_dir) / name


def compile_flags(build_dir, source):
    """The flags the build compiles `source` with (no compiler, no -c, -o or source path), from
    the compile commands CMake writes."""
    commands = json.loads((pathlib.Path(build_dir) / "compile_commands.json").read_text())
    source = pathlib.Path(source).resolve()
    for entry in commands:
        if pathlib.Path(entry["directory"], entry["file"]).resolve() == source:
            args = shlex.split(entry["command"])[1:]
            flags, skip = [], False
            for arg in args:
                if skip:
                    skip = False
                elif arg in ("-o", "-c"):
                    skip = arg == "-o"
                elif pathlib.Path(arg).name != source.name:
                    flags.append(arg)
            return flags
    raise KeyError(f"{source} is not compiled by the build in {build_dir}")
