import contextlib
import os
import re
import subprocess
import sys
import textwrap

import numpy as np
import pytest


# The packages whose releases change what the suite checks or how: the header of every run names
# the versions that were resolved, so a failure on a fresh environment says what it ran against.
REPORTED_PACKAGES = ["numpy", "hypothesis", "pytest", "torch", "scikit-learn", "scipy", "trimesh", "sphinx"]


def pytest_report_header(config):
    from importlib import metadata

    def version(name):
        try:
            return metadata.version(name)
        except metadata.PackageNotFoundError:
            return "absent"

    return "resolved: " + ", ".join(f"{name} {version(name)}" for name in REPORTED_PACKAGES)


@pytest.fixture
def rng():
    return np.random.default_rng(20261215)


def internal_failure_type():
    """The class of kelvano's internal failures, which the module does not export by name."""
    import kelvano

    try:
        kelvano.compute_node_heights(np.zeros((1, 2), np.float32), np.zeros((3, 1), np.float32))
    except BaseException as exc:  # noqa: BLE001 - the point is that it is not an Exception
        return type(exc)
    raise AssertionError("incompatible shapes did not fail")


def run_python(code, env=None, timeout=120):
    """Runs `code` in a fresh interpreter; returns the completed process."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    return subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=full_env,
        timeout=timeout,
    )


def report_child(pid, timeout=60):
    """For scripts that fork: waits for child `pid` and prints "child exit CODE", or kills it and
    prints "child hung" when it has not ended within `timeout` seconds."""
    import time

    deadline = time.monotonic() + timeout
    while True:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            print("child exit", os.waitstatus_to_exitcode(status))
            return
        if time.monotonic() > deadline:
            os.kill(pid, 9)
            os.waitpid(pid, 0)
            print("child hung")
            return
        time.sleep(0.05)


class BadIndex:
    """A number whose conversion fails with a TypeError that has a cause (a KeyError). Serves
    for floats too: without __float__, the interpreter converts through __index__."""

    def __index__(self):
        try:
            raise KeyError("inner")
        except KeyError as inner:
            raise TypeError("no index today") from inner


def process_status(field):
    """A field of /proc/self/status in bytes (VmRSS, VmSize, ...), or None where there is none."""
    try:
        with open("/proc/self/status") as status:
            text = status.read()
    except OSError:
        return None
    found = re.search(rf"^{field}:\s+(\d+) kB$", text, re.M)
    return int(found.group(1)) * 1024 if found else None


@contextlib.contextmanager
def address_space_headroom(headroom):
    """Lets the process map at most `headroom` more bytes while the block runs, so that an
    allocation too large for the test fails with MemoryError instead of succeeding lazily (Linux
    overcommits) and taking the machine's memory when it is touched. Relative to what is mapped
    now, so it also works under AddressSanitizer, whose shadow memory is mapped at start-up."""
    import resource

    size = process_status("VmSize")
    if size is None:
        yield
        return
    soft, hard = resource.getrlimit(resource.RLIMIT_AS)
    limit = size + headroom
    if hard != resource.RLIM_INFINITY:
        limit = min(limit, hard)
    resource.setrlimit(resource.RLIMIT_AS, (limit, hard))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_AS, (soft, hard))


def assert_same_bits(a, b):
    """Equal bit for bit (signed zeros included), except that any NaN matches any NaN: when two
    NaNs meet in an addition, which payload survives depends on the operand order, which the
    compiler is free to swap."""
    assert a.shape == b.shape and a.dtype == b.dtype
    nan = np.isnan(a)
    np.testing.assert_array_equal(nan, np.isnan(b))
    np.testing.assert_array_equal(a.view(np.uint32)[~nan], b.view(np.uint32)[~nan])


def sigmoid64(t, h, scale):
    """The smoothed step in float64: 1 / (1 + exp(-scale * (t - h)))."""
    with np.errstate(over="ignore"):
        return 1.0 / (1.0 + np.exp(-np.float64(scale) * (t - h)))


def step_sums64(nh, batch, lin, dim_size, scale, term=lambda s: s):
    """Float64 reference of a point-type forward transform: out[batch[i], k, j] += term(s)."""
    nh = np.asarray(nh, np.float64)
    out = np.zeros((dim_size, len(lin), nh.shape[1]))
    s = sigmoid64(np.asarray(lin, np.float64)[None, :, None], nh[:, None, :], scale)
    np.add.at(out, batch[: len(nh)], term(s))
    return out


def float32_steps(nh, lin, scale, forward="compute_ect_points_forward"):
    """The module's own float32 term (the step, or the bump for the derivative transform) of every
    node at every threshold, N x T x D: the transform of each node alone, whose single term is its
    sum, exactly."""
    import kelvano

    n = len(nh)
    return getattr(kelvano, forward)(nh, np.arange(n, dtype=np.int64), lin, n, scale)


def step_sums_in_double(nh, batch, lin, dim_size, scale):
    """The float32 steps summed in float64 from +0, nodes in ascending order (np.add.at applies
    its terms in order): dim_size x T x D, not yet rounded. The kernels add a cell's steps of 1
    and its subnormal steps after the others, which can change the double's last bit, not (on
    the small cases compared with this) the float32 it rounds to."""
    out = np.zeros((dim_size, len(lin), np.shape(nh)[1]))
    np.add.at(out, batch[: len(nh)], float32_steps(nh, lin, scale).astype(np.float64))
    return out


def step_gradient64(nh, batch, lin, grad_output, scale, slope=lambda s, scale: -scale * s * (1 - s)):
    """Float64 reference of the matching backward transform: sum over k of slope * grad_output."""
    nh = np.asarray(nh, np.float64)
    s = sigmoid64(np.asarray(lin, np.float64)[None, :, None], nh[:, None, :], scale)
    g = np.asarray(grad_output, np.float64)[batch[: len(nh)], : len(lin), : nh.shape[1]]
    return (slope(s, scale) * g).sum(axis=1)


def central_differences(forward, nh, grad_output, step=1e-6):
    """The gradient of sum(forward(nh) * grad_output) with respect to nh, by central differences
    of a float64 forward function."""
    nh = np.asarray(nh, np.float64)
    numeric = np.zeros(nh.shape)
    for index in np.ndindex(*nh.shape):
        up, down = nh.copy(), nh.copy()
        up[index] += step
        down[index] -= step
        numeric[index] = ((forward(up) - forward(down)) * grad_output).sum() / (2 * step)
    return numeric


@pytest.fixture(scope="session")
def native_build_dir(tmp_path_factory):
    """The native check programs, built once per session by the project's CMake build."""
    import native_build

    if native_build.compiler() is None or native_build.cmake() is None:
        pytest.skip("no C++ compiler or no CMake")
    build_dir = native_build.configure(tmp_path_factory.mktemp("native"))
    native_build.build(build_dir)
    return build_dir


@pytest.fixture
def native_program(native_build_dir):
    """native_program("name") is the path of the program built from tests/native/name.cpp."""
    import native_build

    return lambda name: native_build.program(native_build_dir, name)
