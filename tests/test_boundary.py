"""The module's front door: registration, parsing, conversion, checks, copies and results."""
import gc
import inspect
import pathlib
import shutil
import subprocess
import sys

import numpy as np
import pytest

import kelvano
from conftest import BadIndex, internal_failure_type, run_python

SIGNATURES = [
    ("generate_uniform_directions", "(num_thetas, d, seed)"),
    ("generate_2d_directions", "(num_thetas)"),
    ("generate_multiview_directions", "(num_thetas, d)"),
    ("generate_spherical_grid_directions", "(num_thetas, num_phis)"),
    ("normalize_directions", "(v)"),
    ("compute_ect_points_forward", "(nh, batch, lin, dim_size, scale=50.0)"),
    ("compute_ect_points_backward", "(nh, batch, lin, grad_output, scale=50.0)"),
    ("compute_ect_points_derivative_forward", "(nh, batch, lin, dim_size, scale=100.0)"),
    ("compute_ect_points_derivative_backward", "(nh, batch, lin, grad_output, scale=100.0)"),
    ("compute_ect_edges_forward", "(nh, batch, edge_index, lin, dim_size, scale=50.0)"),
    ("compute_ect_edges_backward", "(nh, batch, edge_index, lin, grad_output, scale=50.0)"),
    ("compute_ect_faces_forward", "(nh, batch, edge_index, face, lin, dim_size, scale=50.0)"),
    ("compute_ect_faces_backward", "(nh, batch, edge_index, face, lin, grad_output, scale=50.0)"),
    (
        "compute_ect_channels_forward",
        "(nh, batch, channels, lin, dim_size, max_channels, scale=500.0)",
    ),
    ("compute_ect_channels_backward", "(nh, batch, channels, lin, grad_output, scale=500.0)"),
    ("compute_fast_ect", "(nh, resolution)"),
    ("compute_fast_ect_batched", "(nh, batch, dim_size, resolution)"),
    ("compute_ect_points_forward_parallel", "(nh, batch, lin, dim_size, scale=50.0)"),
    ("compute_ect_points_backward_parallel", "(nh, batch, lin, grad_output, scale=50.0)"),
    ("compute_fast_ect_parallel", "(nh, resolution)"),
    ("compute_fast_ect_batched_parallel", "(nh, batch, dim_size, resolution)"),
    (
        "compute_ect_channels_forward_parallel",
        "(nh, batch, channels, lin, dim_size, max_channels, scale=500.0)",
    ),
    ("compute_node_heights_batch_parallel", "(x, v)"),
    ("compute_ect_batch_parallel", "(x, v, radius, resolution, scale=50.0)"),
    ("generate_lin", "(radius, resolution)"),
    ("compute_node_heights", "(x, v)"),
]

F32 = np.float32
NH = np.array([[0.0, 1.0], [0.5, -0.5], [1.0, 0.25]], F32)
BATCH = np.array([0, 1, 1])
LIN = np.array([-1.0, 0.0, 0.5, 1.0], F32)


# ---- registration ----


def test_namespace_lists_the_functions_in_table_order():
    assert kelvano.__all__ == [name for name, _ in SIGNATURES]
    assert kelvano.__doc__ == ""
    public = {name for name in vars(kelvano) if not name.startswith("__")}
    assert public == set(kelvano.__all__)


@pytest.mark.parametrize("name,text_signature", SIGNATURES)
def test_function_objects(name, text_signature):
    function = getattr(kelvano, name)
    assert function.__text_signature__ == text_signature
    assert function.__doc__ is None
    assert function.__module__ == "kelvano"
    assert function.__name__ == name
    assert str(inspect.signature(function)) == text_signature


def test_only_the_init_function_is_exported():
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    out = subprocess.run(
        [nm, "-D", "--defined-only", kelvano.__file__], capture_output=True, text=True, check=True
    ).stdout
    assert [line.split()[-1] for line in out.splitlines()] == ["PyInit_kelvano"]
    assert ".abi3." in kelvano.__file__


def test_the_common_library_carries_no_test_hook():
    """The entry points only the native checks and benchmarks call (src/testing) stay out of the
    library both modules load."""
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    (library,) = (pathlib.Path(kelvano.__file__).parent / "kelvano.libs").glob("libkelvano_core*.so*")
    out = subprocess.run(
        [nm, "-D", "-C", "--defined-only", str(library)], capture_output=True, text=True, check=True
    ).stdout
    assert "kelvano::node_heights(kelvano::View<float const>" in out  # what the modules call
    for hook in ["kelvano::exp_floats(", "kelvano::chacha_block(", "kelvano::node_heights(kelvano::Isa"]:
        assert hook not in out


# A body reads its arguments by name, looked up in its signature while compiling.
BODY_SOURCE = """
#include "lib/function_table.h"
namespace kelvano::py {{
constexpr Signature kBackward = signature("backward", {{"nh", "grad_output", "scale"}}, {{{{"scale", 50.0f}}}});
constexpr Signature kForward = signature("forward", {{"nh", "dim_size", "scale"}}, {{{{"scale", 50.0f}}}});
PyObject* backward(const Arguments<kBackward>& a) {{
  a.f32_array({name}_arg, 3);
  return nullptr;
}}
constexpr Function kTable[] = {{function<{registered}, backward>}};
}}  // namespace kelvano::py
"""


@pytest.mark.parametrize(
    "name,registered,compiles",
    [
        ('"grad_output"', "kBackward", True),
        ('"grad_outptu"', "kBackward", False),  # a name the signature lacks
        ('"grad_output"', "kForward", False),  # the body under another function's signature
    ],
)
def test_a_body_compiles_only_with_its_own_signatures_names(tmp_path, native_build_dir, name, registered, compiles):
    import native_build

    source = tmp_path / "body.cpp"
    source.write_text(BODY_SOURCE.format(name=name, registered=registered))
    # Compiled as the build compiles a module's function table.
    flags = native_build.compile_flags(native_build_dir, native_build.SRC / "lib" / "functions.cpp")
    result = subprocess.run(
        [native_build.compiler(), *flags, "-fsyntax-only", str(source)], capture_output=True, text=True
    )
    assert (result.returncode == 0) == compiles, result.stderr


def test_second_sub_interpreter_cannot_import():
    proc = run_python(
        """
        import kelvano
        try:
            import _interpreters as interpreters
        except ImportError:
            import _xxsubinterpreters as interpreters
        interp = interpreters.create()
        try:
            failure = interpreters.run_string(interp, "import kelvano")
        except Exception as exc:  # 3.11 raises, later versions return the failure
            failure = exc
        print("FAILURE", failure)
        print(kelvano.generate_lin(1.0, 2).tolist())  # the first interpreter's module still works
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert "ImportError" in proc.stdout and "sub-interpreters" in proc.stdout
    assert proc.stdout.splitlines()[-1] == "[-1.0, 1.0]"


def test_import_and_reimport_give_the_same_module():
    proc = run_python(
        """
        import importlib, sys, kelvano
        first = kelvano
        del sys.modules["kelvano"]
        import kelvano
        assert kelvano is first
        assert importlib.reload(kelvano) is first
        print(kelvano.generate_lin(1.0, 2))
        """
    )
    assert proc.returncode == 0, proc.stderr
    assert "[-1.  1.]" in proc.stdout


# ---- parsing ----


@pytest.mark.parametrize(
    "call,message",
    [
        (
            lambda: kelvano.generate_lin(1.0),
            "generate_lin() missing 1 required positional argument: 'resolution'",
        ),
        (
            lambda: kelvano.compute_ect_edges_forward(),
            "compute_ect_edges_forward() missing 5 required positional arguments: "
            "'nh', 'batch', 'edge_index', 'lin', and 'dim_size'",
        ),
        (
            lambda: kelvano.generate_lin(),
            "generate_lin() missing 2 required positional arguments: 'radius' and 'resolution'",
        ),
        (
            lambda: kelvano.compute_ect_points_forward(NH, lin=LIN),
            "compute_ect_points_forward() missing 2 required positional arguments: "
            "'batch' and 'dim_size'",
        ),
        (
            lambda: kelvano.generate_lin(1.0, 3, 4),
            "generate_lin() takes 2 positional arguments but 3 were given",
        ),
        (
            lambda: kelvano.compute_ect_points_forward(NH, BATCH, LIN, 2, 50.0, 1),
            "compute_ect_points_forward() takes from 4 to 5 positional arguments but 6 were given",
        ),
        (
            lambda: kelvano.generate_2d_directions(1, 2),
            "generate_2d_directions() takes 1 positional arguments but 2 were given",
        ),
        (
            lambda: kelvano.generate_lin(1.0, resolution=3, radius=2.0),
            "generate_lin() got multiple values for argument 'radius'",
        ),
        (
            lambda: kelvano.generate_lin(1.0, 3, n=2),
            "generate_lin() got an unexpected keyword argument 'n'",
        ),
        (
            lambda: kelvano.generate_lin(1.0, 3, 4, n=2),
            "generate_lin() takes 2 positional arguments but 3 were given",
        ),
        (
            lambda: kelvano.generate_lin(1.0, **{"resolutioN": 3}),
            "generate_lin() got an unexpected keyword argument 'resolutioN'",
        ),
        (
            lambda: kelvano.generate_lin(n=1, radius=1.0, resolution=3),
            "generate_lin() got an unexpected keyword argument 'n'",
        ),
    ],
)
def test_parser_messages(call, message):
    with pytest.raises(TypeError) as info:
        call()
    assert str(info.value) == message


def test_keywords_in_any_order_equal_positional():
    by_position = kelvano.compute_ect_points_forward(NH, BATCH, LIN, 2, 7.0)
    by_keyword = kelvano.compute_ect_points_forward(
        scale=7.0, dim_size=2, lin=LIN, batch=BATCH, nh=NH
    )
    np.testing.assert_array_equal(by_position, by_keyword)
    mixed = kelvano.compute_ect_points_forward(NH, BATCH, dim_size=2, lin=LIN, scale=7.0)
    np.testing.assert_array_equal(by_position, mixed)


def test_scale_defaults_to_its_documented_value():
    np.testing.assert_array_equal(
        kelvano.compute_ect_points_forward(NH, BATCH, LIN, 2),
        kelvano.compute_ect_points_forward(NH, BATCH, LIN, 2, 50.0),
    )


# ---- conversions ----

LABEL = "numpy.ndarray of the required dtype and ndim"


class Index:
    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.mark.parametrize(
    "kwargs,error,message",
    [
        ({"nh": NH.astype(np.float64)}, TypeError, f"argument 'nh': 'ndarray' object cannot be converted to '{LABEL}'"),
        ({"nh": NH[:, 0]}, TypeError, f"argument 'nh': 'ndarray' object cannot be converted to '{LABEL}'"),
        ({"nh": NH.tolist()}, TypeError, f"argument 'nh': 'list' object cannot be converted to '{LABEL}'"),
        ({"lin": [0.0]}, TypeError, f"argument 'lin': 'list' object cannot be converted to '{LABEL}'"),
        ({"lin": 0.5}, TypeError, f"argument 'lin': 'float' object cannot be converted to '{LABEL}'"),
        ({"batch": BATCH.astype(np.int32)}, TypeError, f"argument 'batch': 'ndarray' object cannot be converted to '{LABEL}'"),
        ({"batch": BATCH.astype(">i8")}, TypeError, f"argument 'batch': 'ndarray' object cannot be converted to '{LABEL}'"),
        ({"batch": BATCH.astype(np.uint64)}, TypeError, f"argument 'batch': 'ndarray' object cannot be converted to '{LABEL}'"),
        ({"dim_size": 2.0}, TypeError, "argument 'dim_size': 'float' object cannot be interpreted as an integer"),
        ({"dim_size": None}, TypeError, "argument 'dim_size': 'NoneType' object cannot be interpreted as an integer"),
        ({"dim_size": "2"}, TypeError, "argument 'dim_size': 'str' object cannot be interpreted as an integer"),
        ({"dim_size": -1}, OverflowError, "can't convert negative int to unsigned"),
        ({"dim_size": 2**64}, OverflowError, "int too big to convert"),
        ({"dim_size": Index(-3)}, OverflowError, "can't convert negative int to unsigned"),
        ({"scale": None}, TypeError, "argument 'scale': must be real number, not NoneType"),
        ({"scale": "1"}, TypeError, "argument 'scale': must be real number, not str"),
        ({"scale": 10**400}, OverflowError, "int too large to convert to float"),
    ],
)
def test_conversion_errors(kwargs, error, message):
    args = dict(nh=NH, batch=BATCH, lin=LIN, dim_size=2)
    args.update(kwargs)
    with pytest.raises(error) as info:
        kelvano.compute_ect_points_forward(**args)
    assert type(info.value) is error
    assert str(info.value) == message


def test_rewritten_type_error_keeps_the_original_cause():
    with pytest.raises(TypeError) as info:
        kelvano.generate_lin(1.0, BadIndex())
    assert str(info.value) == "argument 'resolution': no index today"
    assert isinstance(info.value.__cause__, KeyError)


def test_first_failing_conversion_is_reported():
    with pytest.raises(TypeError, match="argument 'batch'"):
        kelvano.compute_ect_points_forward(NH, [0], [0.0], -1)


@pytest.mark.parametrize(
    "value", [2, True, np.int64(2), np.uint8(2), Index(2)], ids=["int", "bool", "i64", "u8", "index"]
)
def test_unsigned_conversion_accepts_integers(value):
    dim_size = int(value) if not isinstance(value, Index) else 2
    out = kelvano.compute_ect_points_forward(NH, np.zeros(3, np.int64), LIN, value)
    assert out.shape == (dim_size, 4, 2)


def test_float_conversion_rounds_to_float32():
    as_int = kelvano.compute_ect_points_forward(NH, BATCH, LIN, 2, 1)
    as_float = kelvano.compute_ect_points_forward(NH, BATCH, LIN, 2, 1.0)
    np.testing.assert_array_equal(as_int, as_float)
    # 1e40 is beyond float32 and becomes +inf: a hard step, and NaN where a height meets a
    # threshold ((-0) * inf), since nothing is clamped.
    hard = kelvano.compute_ect_points_forward(NH, BATCH, LIN, 2, 1e40)
    expected = np.zeros((2, 4, 2), np.float32)
    for i, b in enumerate(BATCH):
        for k, t in enumerate(LIN):
            for j in range(2):
                expected[b, k, j] += np.nan if t == NH[i, j] else float(t > NH[i, j])
    np.testing.assert_array_equal(hard, expected)
    np.testing.assert_array_equal(kelvano.generate_lin(np.float64(1e300), 1), [0.0])


class NoFloat:
    def __float__(self):
        raise TypeError("not today")


def test_float_conversion_error_is_rewritten():
    with pytest.raises(TypeError) as info:
        kelvano.generate_lin(NoFloat(), 3)
    assert str(info.value) == "argument 'radius': not today"


# ---- checks and their order ----


@pytest.mark.parametrize(
    "call,message",
    [
        (lambda: kelvano.compute_ect_points_forward(NH, np.array([0, 3, 1]), LIN, 3), "batch[1]=3 is out of range [0, 3)"),
        (lambda: kelvano.compute_ect_points_forward(NH, np.array([-1]), LIN, 3), "batch[0]=-1 is out of range [0, 3)"),
        (lambda: kelvano.compute_ect_points_forward(NH, np.array([0, 0, 0, 5]), LIN, 3), "batch[3]=5 is out of range [0, 3)"),
        (lambda: kelvano.compute_ect_points_forward(NH, np.array([-5]), LIN, 0), "dim_size must be >= 1"),
        (lambda: kelvano.compute_ect_points_backward(NH, BATCH, LIN, np.zeros((0, 4, 2), F32)), "dim_size must be >= 1"),
        (lambda: kelvano.compute_ect_points_backward(NH, BATCH, LIN, np.zeros((1, 4, 2), F32)), "batch[1]=1 is out of range [0, 1)"),
        (lambda: kelvano.compute_ect_channels_forward(NH, BATCH, BATCH, LIN, 2, 0), "dim_size must be >= 1"),
        (lambda: kelvano.compute_ect_channels_forward(NH, BATCH, np.array([0, 0, 2]), LIN, 2, 2), "channels[2]=2 is out of range [0, 2)"),
        (lambda: kelvano.compute_ect_channels_forward(NH, np.array([9, 0, 0]), np.array([-1]), LIN, 2, 2), "batch[0]=9 is out of range [0, 2)"),
        (lambda: kelvano.compute_ect_channels_backward(NH, BATCH, BATCH, LIN, np.zeros((2, 2, 4, 0), F32)), "dim_size must be >= 1"),
        (lambda: kelvano.compute_ect_channels_backward(NH, BATCH, np.array([0, 1, 1]), LIN, np.zeros((2, 2, 4, 1), F32)), "channels[1]=1 is out of range [0, 1)"),
        (lambda: kelvano.compute_fast_ect(NH, 0), "resolution must be >= 1"),
        (lambda: kelvano.compute_fast_ect_batched(NH, BATCH, 0, 0), "dim_size must be >= 1"),
        (lambda: kelvano.compute_fast_ect_batched(NH, np.array([7]), 2, 0), "resolution must be >= 1"),
        (lambda: kelvano.compute_ect_batch_parallel(np.zeros((1, 2, 3), F32), np.zeros((3, 2), F32), 1.0, 1), "resolution must be >= 2"),
        (lambda: kelvano.generate_lin(1.0, 0), "resolution must be >= 1"),
        (lambda: kelvano.compute_ect_edges_forward(NH, np.array([2]), np.zeros((2, 0), np.int64), LIN, 2), "batch[0]=2 is out of range [0, 2)"),
        (lambda: kelvano.compute_ect_faces_backward(NH, BATCH, np.zeros((2, 0), np.int64), np.zeros((3, 0), np.int64), LIN, np.zeros((0, 4, 2), F32)), "dim_size must be >= 1"),
    ],
)
def test_check_messages_and_order(call, message):
    with pytest.raises(ValueError) as info:
        call()
    assert str(info.value) == message


def test_conversion_errors_come_before_checks():
    with pytest.raises(TypeError, match="argument 'scale'"):
        kelvano.compute_ect_points_forward(NH, BATCH, LIN, 0, None)


# ---- owned copies of any layout ----


def layouts(a):
    """The same values in other memory layouts: Fortran order, strided and reversed views."""
    fortran = np.asfortranarray(a)
    wide = np.zeros((a.shape[0], 2 * a.shape[1] + 1), a.dtype)
    wide[:, 1::2] = a
    reversed_rows = np.ascontiguousarray(a[::-1])[::-1]
    return {"fortran": fortran, "strided": wide[:, 1::2], "negative": reversed_rows}


@pytest.mark.parametrize("layout", ["fortran", "strided", "negative"])
def test_any_layout_reads_like_its_contiguous_copy(rng, layout):
    nh = rng.normal(size=(7, 5)).astype(F32)
    lin = np.linspace(-2, 2, 9, dtype=F32)
    batch = rng.integers(0, 3, size=7)
    grad = rng.normal(size=(3, 9, 5)).astype(F32)
    view = layouts(nh)[layout]
    assert not view.flags.c_contiguous
    np.testing.assert_array_equal(
        kelvano.compute_ect_points_forward(view, batch, lin, 3),
        kelvano.compute_ect_points_forward(nh, batch, lin, 3),
    )
    grad_view = np.asfortranarray(grad) if layout == "fortran" else grad[::-1][::-1]
    np.testing.assert_array_equal(
        kelvano.compute_ect_points_backward(view, batch[::-1].copy()[::-1], lin[::-1][::-1], grad_view),
        kelvano.compute_ect_points_backward(nh, batch, lin, grad),
    )


def test_broadcast_index_arrays_are_checked_and_read_like_their_copies():
    # A zero stride repeats one entry: it is checked once and reported at position 0.
    batch = np.broadcast_to(np.int64(1), (3,))
    np.testing.assert_array_equal(
        kelvano.compute_ect_points_forward(NH, batch, LIN, 2),
        kelvano.compute_ect_points_forward(NH, batch.copy(), LIN, 2),
    )
    for bad in (2, -1):
        with pytest.raises(ValueError) as info:
            kelvano.compute_ect_points_forward(NH, np.broadcast_to(np.int64(bad), (3,)), LIN, 2)
        assert str(info.value) == f"batch[0]={bad} is out of range [0, 2)"


def test_unaligned_arrays_are_read_correctly():
    heights = np.arange(12, dtype=F32).reshape(4, 3) / 7
    raw = np.zeros(4 * 12 + 1, np.uint8)
    raw[1:] = np.frombuffer(heights.tobytes(), np.uint8)
    nh = raw[1:].view(F32).reshape(4, 3)
    assert not nh.flags.aligned
    batch = np.zeros(4, np.int64)
    np.testing.assert_array_equal(
        kelvano.compute_ect_points_forward(nh, batch, LIN, 1),
        kelvano.compute_ect_points_forward(heights, batch, LIN, 1),
    )


def test_arguments_are_never_written():
    nh, batch, lin = NH.copy(), BATCH.copy(), LIN.copy()
    nh.setflags(write=False)
    kelvano.compute_ect_points_forward(nh, batch, lin, 2)
    np.testing.assert_array_equal(nh, NH)
    np.testing.assert_array_equal(batch, BATCH)
    np.testing.assert_array_equal(lin, LIN)


def test_ndarray_subclasses_are_accepted():
    class Tagged(np.ndarray):
        pass

    np.testing.assert_array_equal(
        kelvano.compute_ect_points_forward(NH.view(Tagged), BATCH, LIN, 2),
        kelvano.compute_ect_points_forward(NH, BATCH, LIN, 2),
    )


# ---- results ----


def test_result_array_owns_nothing_but_lives_on():
    nh, batch, lin = NH.copy(), BATCH.copy(), LIN.copy()
    out = kelvano.compute_ect_points_forward(nh, batch, lin, 2)
    expected = out.copy()
    del nh, batch, lin
    gc.collect()
    assert out.dtype == np.float32
    assert out.flags.writeable and not out.flags.owndata
    assert out.flags.c_contiguous and out.flags.aligned
    assert type(out.base).__name__ == "_ResultHolder"
    view = out[1]
    del out
    gc.collect()
    np.testing.assert_array_equal(view, expected[1])
    view[:] = 3.0  # writeable, and the memory is still there
    assert (view == 3.0).all()


def test_empty_results_are_valid_arrays():
    out = kelvano.compute_ect_points_forward(np.zeros((0, 4), F32), np.zeros(0, np.int64), np.zeros(0, F32), 2)
    assert out.shape == (2, 0, 4)
    assert out.ctypes.data != 0


# ---- internal failures ----


def test_internal_failure_passes_except_exception_and_the_module_goes_on(capfd):
    failure = internal_failure_type()
    assert failure.__name__ == "InternalFailure"
    assert failure.__bases__ == (BaseException,)
    assert "BaseException" in failure.__doc__
    capfd.readouterr()
    with pytest.raises(BaseException) as info:
        try:
            kelvano.compute_ect_points_forward(NH, np.array([0, 0]), LIN, 1)
        except Exception:  # noqa: BLE001 - must not catch it
            pytest.fail("InternalFailure was caught as an Exception")
    assert type(info.value) is failure
    err = capfd.readouterr().err
    assert "internal failure at src/" in err and ".cpp:" in err and str(info.value) in err
    out = kelvano.compute_ect_points_forward(NH, BATCH, LIN, 2)
    assert out.shape == (2, 4, 2)


class BrokenStream:
    def write(self, text):
        raise OSError("the reader went away")

    def flush(self):
        raise OSError("the reader went away")


@pytest.mark.parametrize("stream", [None, BrokenStream()], ids=["no stderr", "broken stderr"])
def test_internal_failure_is_raised_even_when_its_diagnostic_cannot_be_written(monkeypatch, stream):
    monkeypatch.setattr(sys, "stderr", stream)
    with pytest.raises(internal_failure_type()) as info:
        kelvano.compute_ect_points_forward(NH, np.array([0, 0]), LIN, 1)
    assert info.value.__context__ is None  # no error of the stream's is left behind
    monkeypatch.undo()
    assert kelvano.compute_ect_points_forward(NH, BATCH, LIN, 2).shape == (2, 4, 2)


def test_import_without_numpy_then_calls_fail_until_numpy_is_back():
    proc = run_python(
        """
        import sys
        sys.modules["numpy"] = None
        import kelvano
        try:
            kelvano.generate_lin(1.0, 3)
        except BaseException as exc:
            print(type(exc).__name__, "|", exc)
        try:
            kelvano.generate_lin(1.0, 0)
        except ValueError as exc:
            print("ValueError |", exc)
        del sys.modules["numpy"]
        print(kelvano.generate_lin(1.0, 3).tolist())
        """
    )
    assert proc.returncode == 0, proc.stderr
    lines = proc.stdout.splitlines()
    assert lines[0].startswith("InternalFailure | Failed to access NumPy array API capsule: ")
    assert "numpy" in lines[0]
    assert lines[1] == "ValueError | resolution must be >= 1"
    assert lines[2] == "[-1.0, 0.0, 1.0]"


def test_huge_counts_fail_cleanly():
    failure = internal_failure_type()
    with pytest.raises(failure, match="capacity overflow"):
        kelvano.generate_lin(1.0, 2**62)
    with pytest.raises(failure, match="capacity overflow"):
        kelvano.compute_ect_points_forward(NH, BATCH, LIN, 2**62)
    # The message says how much was asked for: at least the 2**50 objects x thresholds x
    # directions floats of the result (its sums, in double, come first).
    with pytest.raises(MemoryError, match=r"^cannot allocate \d+ bytes for an array$") as info:
        kelvano.compute_ect_points_forward(NH, BATCH, LIN, 2**50)
    assert int(str(info.value).split()[2]) >= 2**50 * len(LIN) * NH.shape[1] * 4
    assert kelvano.generate_lin(1.0, 2).tolist() == [-1.0, 1.0]
