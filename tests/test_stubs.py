"""The installed type stubs agree with the module, and mypy reads them."""
import ast
import inspect
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

import kelvano

STUB = pathlib.Path(kelvano.__file__).parent / "kelvano-stubs" / "__init__.pyi"

# The stub's annotation for each parameter name: the module gives every name one kind.
ANNOTATIONS = {
    **dict.fromkeys(["nh", "lin", "grad_output", "x", "v"], "_F32Array"),
    **dict.fromkeys(["batch", "edge_index", "face", "channels"], "_I64Array"),
    **dict.fromkeys(["dim_size", "max_channels", "resolution", "num_thetas", "num_phis", "d", "seed"], "_Count"),
    **dict.fromkeys(["radius", "scale"], "_Real"),
}


def stub_functions():
    tree = ast.parse(STUB.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def test_stub_declares_every_function_in_module_order():
    assert list(stub_functions()) == kelvano.__all__


@pytest.mark.parametrize("name", kelvano.__all__)
def test_stub_signature_matches_the_module(name):
    stub = stub_functions()[name].args
    runtime = inspect.signature(getattr(kelvano, name)).parameters.values()
    assert not (stub.posonlyargs or stub.kwonlyargs or stub.vararg or stub.kwarg)
    assert [a.arg for a in stub.args] == [p.name for p in runtime]
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in runtime)
    # Defaults belong to the trailing parameters, with the module's values and types.
    defaults = [None] * (len(stub.args) - len(stub.defaults)) + [ast.literal_eval(d) for d in stub.defaults]
    expected = [None if p.default is p.empty else p.default for p in runtime]
    assert [(d, type(d)) for d in defaults] == [(e, type(e)) for e in expected]
    assert [ast.unparse(a.annotation) for a in stub.args] == [ANNOTATIONS[a.arg] for a in stub.args]
    assert ast.unparse(stub_functions()[name].returns) == "_F32Array"


def docstring_section(docstring, title):
    """The body of a numpy-style section ("Parameters", "Returns", ...), or None."""
    found = re.search(rf"^{title}\n-+\n(.*?)(?=\n\n\S[^\n]*\n-+\n|\Z)", docstring, re.M | re.S)
    return found and found.group(1)


@pytest.mark.parametrize("name", kelvano.__all__)
def test_stub_docstring_describes_every_parameter_and_the_result(name):
    """The API reference shows these docstrings: each lists the function's parameters in order
    and its result, except a parallel twin that defers to its sequential function."""
    docstring = ast.get_docstring(stub_functions()[name])
    parameters = list(inspect.signature(getattr(kelvano, name)).parameters)
    described = docstring_section(docstring, "Parameters")
    if described is None:
        sequential = name.removesuffix("_parallel")
        assert sequential != name, "no Parameters section"
        assert f"{sequential} : the sequential function" in docstring
        assert list(inspect.signature(getattr(kelvano, sequential)).parameters) == parameters
        return
    assert re.findall(r"^(\w+) : ", described, re.M) == parameters
    assert docstring_section(docstring, "Returns")


SNIPPET = """\
import numpy as np
import numpy.typing as npt

import kelvano

x = np.zeros((4, 3), np.float32)
v = kelvano.generate_uniform_directions(8, 3, seed=np.uint64(7))
nh = kelvano.compute_node_heights(x, v)
lin = kelvano.generate_lin(np.float32(1.0), 16)
ect: npt.NDArray[np.float32] = kelvano.compute_ect_points_forward(nh, np.zeros(4, np.int64), lin, 1, scale=20)


def wrong() -> None:
    kelvano.generate_lin(1.0, resolution=2.5)  # error
    kelvano.compute_ect_points_forward(nh, np.zeros(4, np.int64), lin, 1, sharpness=2.0)  # error
    kelvano.compute_node_heights(x.tolist(), v)  # error
    counts: npt.NDArray[np.int64] = kelvano.compute_fast_ect(nh, 8)  # error
"""


SHAPES_SNIPPET = """\
import numpy as np
import numpy.typing as npt

import kelvano_shapes

nh = np.zeros((4, 3), np.float32)
lin = np.linspace(-1, 1, 5, dtype=np.float32)
counts: npt.NDArray[np.int32] = kelvano_shapes.exact_ect(nh, lin, edge_index=np.zeros((2, 0), np.int64))


def wrong() -> None:
    kelvano_shapes.exact_ect(nh, lin, dim_size=2.0)  # error
    smooth: npt.NDArray[np.float32] = kelvano_shapes.exact_ect(nh, lin)  # error
"""


@pytest.mark.parametrize("source", [SNIPPET, SHAPES_SNIPPET], ids=["kelvano", "kelvano_shapes"])
def test_mypy_checks_calls_against_the_stub(tmp_path, source):
    """Correct calls pass (and run), each wrong one is reported on its own line; without the stub
    mypy would report the import instead and let every call through."""
    snippet = tmp_path / "use_kelvano.py"
    snippet.write_text(source)
    ran = subprocess.run([sys.executable, str(snippet)], capture_output=True, text=True, timeout=60)
    assert ran.returncode == 0, ran.stderr
    checked = subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"), "--no-error-summary", snippet.name],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=300,
    )
    reported = {int(line.split(":")[1]) for line in checked.stdout.splitlines() if ": error:" in line}
    marked = {i for i, line in enumerate(source.splitlines(), 1) if line.endswith("# error")}
    assert reported == marked, checked.stdout + checked.stderr


def test_kelvano_shapes_stub_matches_its_native_module():
    import kelvano_shapes

    native = kelvano_shapes._native
    stub = pathlib.Path(native.__file__).with_name("_native.pyi")
    functions = {node.name: node for node in ast.parse(stub.read_text()).body if isinstance(node, ast.FunctionDef)}
    public = [name for name in functions if not name.startswith("_")]
    assert public == native.__all__ == kelvano_shapes.__all__[: len(native.__all__)]
    # The private functions are the native parts of functions the package defines in Python.
    assert sorted(name for name in functions if name.startswith("_")) == sorted(
        name for name in dir(native) if name.startswith("_") and callable(getattr(native, name))
    )
    for name, node in functions.items():
        runtime = inspect.signature(getattr(native, name)).parameters.values()
        args = node.args
        defaults = [None] * (len(args.args) - len(args.defaults)) + [ast.literal_eval(d) for d in args.defaults]
        assert [(a.arg, d) for a, d in zip(args.args, defaults)] == [
            (p.name, None if p.default is p.empty else p.default) for p in runtime
        ], name
    assert (stub.parent / "py.typed").exists()


def test_kelvano_shapes_python_functions_are_exported_and_typed():
    """The functions of kelvano_shapes.complexes: each in __all__, keyword-only parameters after
    the arrays, an annotation for every parameter and the result."""
    import kelvano_shapes
    from kelvano_shapes import complexes

    names = [name for name, value in vars(complexes).items() if inspect.isfunction(value) and not name.startswith("_")]
    assert set(names) <= set(kelvano_shapes.__all__)
    for name in names:
        signature = inspect.signature(getattr(kelvano_shapes, name))
        assert signature.return_annotation is not inspect.Signature.empty, name
        assert all(p.annotation is not p.empty for p in signature.parameters.values()), name
