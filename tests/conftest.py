import os
import subprocess
import sys
import textwrap

import numpy as np
import pytest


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


def sigmoid64(t, h, scale):
    """The smoothed step in float64: 1 / (1 + exp(-scale * (t - h)))."""
    with np.errstate(over="ignore"):
        return 1.0 / (1.0 + np.exp(-np.float64(scale) * (t - h)))


@pytest.fixture(scope="session")
def native_objects(tmp_path_factory):
    """The kernels compiled once per session for native test programs."""
    import native_build

    if native_build.compiler() is None:
        pytest.skip("no C++ compiler")
    out = tmp_path_factory.mktemp("native")
    return out, native_build.compile_objects(out)


@pytest.fixture
def native_program(native_objects):
    """native_program("name") builds tests/native/name.cpp and returns its path."""
    import native_build

    out, objects = native_objects
    return lambda name: native_build.link_program(name, objects, out)
