"""The vector layer (src/simd/simd.h) and the float32 exponential built on it
(src/simd/vecmath.h): error below 1 ULP, special values, identical bits on every instruction
set the CPU offers, and partial vectors at array ends. The native programs in tests/native do
the checking; these tests run them."""
import os
import pathlib
import platform
import re
import subprocess

import pytest


def cpu_targets():
    """The targets this CPU should run, from the kernel's own view of its flags."""
    if platform.machine() in ("aarch64", "arm64"):
        return {"baseline", "neon"}
    if platform.machine() not in ("x86_64", "AMD64"):
        return {"baseline"}
    flags = set()
    cpuinfo = pathlib.Path("/proc/cpuinfo")
    if cpuinfo.exists():
        match = re.search(r"^flags\s*:(.*)$", cpuinfo.read_text(), re.M)
        flags = set(match.group(1).split()) if match else set()
    targets = {"baseline"}
    if {"avx2", "fma", "bmi2"} <= flags:
        targets.add("avx2")
        if {"avx512f", "avx512bw", "avx512dq", "avx512vl"} <= flags:
            targets.add("avx512")
    return targets


def run_check(program, *args, timeout):
    result = subprocess.run([str(program), *args], capture_output=True, text=True, timeout=timeout)
    counts = {k: int(v) for k, v in re.findall(r"^(\w+) (\d+)$", result.stdout, re.M)}
    max_ulp = {t: float(e) for t, e in re.findall(r"^max_ulp (\w+) ([\d.]+)", result.stdout, re.M)}
    return result, counts, max_ulp


def test_every_layer_operation_means_the_same_on_every_target(native_program):
    result = subprocess.run([str(native_program("simd_ops"))], capture_output=True, text=True, timeout=120)
    assert result.returncode == 0, result.stdout + result.stderr
    checked = set(re.findall(r"^checked (\w+):", result.stdout, re.M))
    assert checked == cpu_targets()


def test_sampled_inputs_are_faithful_and_identical_on_every_target(native_program):
    # Every 4096th bit pattern plus the special values and the neighbourhoods of every point
    # where the method changes regime (about 1.1 million inputs).
    result, counts, max_ulp = run_check(native_program("exp_check"), "--stride", "4096", timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
    assert set(max_ulp) == cpu_targets()
    chosen = os.environ.get("KELVANO_SIMD") or max(cpu_targets(), key=["baseline", "avx2", "avx512", "neon"].index)
    assert re.search(rf"^dispatch {chosen}$", result.stdout, re.M)
    assert all(error < 1.0 for error in max_ulp.values()), max_ulp
    assert counts == {"violations": 0, "disagreements": 0, "reference_faults": 0, "tail_faults": 0}


def test_the_check_reports_a_result_two_ulps_off(native_program):
    # Some baseline results are moved two ULPs up: a violation, and a disagreement with the other
    # targets where there are any.
    result, counts, _ = run_check(native_program("exp_check"), "--stride", "65536", "--perturb", timeout=300)
    assert result.returncode == 1
    assert "RESULT FAIL" in result.stdout
    assert counts["violations"] > 0
    assert (counts["disagreements"] > 0) == (len(cpu_targets()) > 1)


@pytest.mark.skipif(os.environ.get("KELVANO_EXHAUSTIVE") != "1", reason="set KELVANO_EXHAUSTIVE=1 to check all 2^32 inputs")
def test_every_float32_input(native_program):
    # All 2^32 bit patterns on every target: several minutes on two cores.
    result, counts, max_ulp = run_check(native_program("exp_check"), "--stride", "1", timeout=7200)
    assert result.returncode == 0, result.stdout + result.stderr
    assert set(max_ulp) == cpu_targets()
    assert counts["violations"] == 0 and counts["disagreements"] == 0


def run_step_check(native_program, stride, timeout):
    result = subprocess.run(
        [str(native_program("step_check")), "--stride", str(stride)], capture_output=True, text=True, timeout=timeout
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert set(re.findall(r"^checked (\w+)$", result.stdout, re.M)) == cpu_targets()
    steps = re.search(r"^steps: (\d+) checked, (\d+) mismatches$", result.stdout, re.M)
    loops = re.search(r"^loops: (\d+) values compared across (\d+) targets, (\d+) differ$", result.stdout, re.M)
    assert steps and loops, result.stdout
    return int(steps.group(1)), int(steps.group(2)), int(loops.group(3))


def test_kernel_loops_give_the_step_of_the_exponential_on_every_target(native_program):
    # Every 4096th exponent: the kernels' shortened exponential never changes a step, and every
    # loop (forward, backward, per direction) gives the same bits on every target.
    checked, mismatches, differ = run_step_check(native_program, 4096, timeout=300)
    assert checked >= 2**20 * len(cpu_targets()) and mismatches == 0 and differ == 0


@pytest.mark.skipif(os.environ.get("KELVANO_EXHAUSTIVE") != "1", reason="set KELVANO_EXHAUSTIVE=1 to check all 2^32 inputs")
def test_kernel_loops_give_the_step_of_the_exponential_for_every_float32(native_program):
    checked, mismatches, differ = run_step_check(native_program, 1, timeout=7200)
    assert checked >= 2**32 * len(cpu_targets()) and mismatches == 0 and differ == 0
