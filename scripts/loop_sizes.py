"""Counts the instructions of the smoothed step's hot loops per 16 terms, per vector target, from
the compiled code: src/ect/step_loops.cpp is built with the flags of the project's build (tests/native_build.py)
by the host's compiler (x86-64: AVX2 and AVX-512) and, if installed, aarch64-linux-gnu-g++
(NEON), and disassembled with objdump.

    python scripts/loop_sizes.py           # the table
    python scripts/loop_sizes.py --ops     # and each loop's instructions by mnemonic

A loop is a backward branch and the code from its target up to it; only innermost loops (with no
other loop inside) count. In each target's loops for the step term:
  rows      forward, compute_terms' plain rows: chunk_steps' smallest loop that divides (one
            division per step; the careful rows' loop has more to do)
  sums      forward, add_term_rows' inner loop: chunk_steps' loop with the most double additions
            and no division (the one over a whole group of directions), the smaller if two (the
            rows in node order rather than through a list of them)
  backward  node_slopes' plain path: its smallest loop that divides
Terms per pass are divisions (or double additions) times their lanes, read off the registers.
"""
import argparse
import collections
import pathlib
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent.parent / "tests"))
import native_build  # noqa: E402

TOOLCHAINS = {  # architecture: (compiler, objdump, targets)
    "x86-64": ("g++", "objdump", ("avx2", "avx512")),
    "aarch64": ("aarch64-linux-gnu-g++", "aarch64-linux-gnu-objdump", ("neon",)),
}
STEP_LOOPS = native_build.SRC / "ect" / "step_loops.cpp"
LINE = re.compile(r"\s*([0-9a-f]+):\s+(\S+)\s*(.*)")
FUNCTION = re.compile(r"^[0-9a-f]+ <(.*)>:$")
TARGET_ADDRESS = re.compile(r"\b([0-9a-f]+) <")
# The bytes of a vector register, named by its width (x86-64) or arrangement (aarch64).
VECTOR_BYTES = {"xmm": 16, "ymm": 32, "zmm": 64, ".4s": 16, ".2d": 16}


def disassemble(compiler, objdump, flags, out_dir):
    obj = out_dir / f"step_loops_{compiler}.o"
    subprocess.run([compiler, *flags, "-c", str(STEP_LOOPS), "-o", str(obj)], check=True)
    text = subprocess.run([objdump, "-d", "-C", "--no-show-raw-insn", str(obj)], check=True,
                          capture_output=True, text=True).stdout
    functions, name = {}, None
    for line in text.splitlines():
        if m := FUNCTION.match(line):
            name = m.group(1)
            functions[name] = []
        elif name and (m := LINE.match(line)):
            functions[name].append((int(m.group(1), 16), m.group(2), m.group(3)))
    return functions


def is_branch(mnemonic):
    return mnemonic.startswith(("j", "b.")) or mnemonic in ("b", "cbz", "cbnz", "tbz", "tbnz")


def innermost_loops(code):
    """The instructions of every loop of a function that holds no other loop."""
    index = {address: i for i, (address, _, _) in enumerate(code)}
    loops = []
    for i, (address, mnemonic, operands) in enumerate(code):
        m = TARGET_ADDRESS.search(operands)
        if is_branch(mnemonic) and m and int(m.group(1), 16) <= address and int(m.group(1), 16) in index:
            loops.append((index[int(m.group(1), 16)], i))
    return [code[a:b + 1] for a, b in loops
            if not any((a, b) != (c, d) and a <= c and d <= b for c, d in loops)]


def lanes(operands, size):
    """Elements of `size` bytes in the vector registers of an instruction."""
    return next(n for r, n in VECTOR_BYTES.items() if r in operands) // size


def divisions(mnemonic, operands):
    """The steps an instruction computes: one per float lane of a division."""
    return lanes(operands, 4) if mnemonic in ("fdiv", "vdivps") else 0


def double_additions(mnemonic, operands):
    return lanes(operands, 8) if mnemonic == "vaddpd" or (mnemonic == "fadd" and ".2d" in operands) else 0


def terms(loop, counter):
    return sum(counter(mnemonic, operands) for _, mnemonic, operands in loop)


def function(functions, target, name):
    """The code of the target's function `name` (chunk_steps or node_slopes) for the step term."""
    matches = [code for full, code in functions.items()
               if f"simd::{target}::{name}<" in full and "Term)0" in full and "lambda" not in full]
    assert len(matches) == 1, (target, name, len(matches))
    return matches[0]


def hot_loops(functions, target):
    """{kind: (loop, how its terms are counted)}, the kinds of the module's docstring."""
    forward = innermost_loops(function(functions, target, "chunk_steps"))
    backward = innermost_loops(function(functions, target, "node_slopes"))
    dividing = lambda loops: [l for l in loops if terms(l, divisions)]
    sums = [l for l in forward if terms(l, double_additions) and not terms(l, divisions)]
    return {
        "rows": (min(dividing(forward), key=len), divisions),
        "sums": (min(sums, key=lambda l: (-terms(l, double_additions), len(l))), double_additions),
        "backward": (min(dividing(backward), key=len), divisions),
    }


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--ops", action="store_true", help="list each loop's instructions by mnemonic")
    args = parser.parse_args()
    print(f"{'target':8} {'loop':9} {'instructions':>12} {'terms':>6} {'per 16 terms':>13}")
    with tempfile.TemporaryDirectory() as tmp:
        # The flags the project's build gives the file; any of the compilers takes them.
        flags = native_build.compile_flags(native_build.configure(pathlib.Path(tmp) / "build"), STEP_LOOPS)
        for arch, (compiler, objdump, targets) in TOOLCHAINS.items():
            if not shutil.which(compiler):
                print(f"({arch}: no {compiler}, skipped)")
                continue
            functions = disassemble(compiler, objdump, flags, pathlib.Path(tmp))
            for target in targets:
                for kind, (loop, counted) in hot_loops(functions, target).items():
                    n = terms(loop, counted)
                    print(f"{target:8} {kind:9} {len(loop):12} {n:6} {16 * len(loop) / n:13.1f}")
                    if args.ops:
                        ops = collections.Counter(mnemonic for _, mnemonic, _ in loop)
                        print("    " + " ".join(f"{op}:{c}" for op, c in ops.most_common()))


if __name__ == "__main__":
    main()
