"""The `>>>` examples in the docstrings run and print what they show: those of the Python packages,
and those of the native modules, which live in their type stubs."""
import ast
import doctest
import importlib
import pathlib

import numpy as np
import pytest

import kelvano

SRC = pathlib.Path(__file__).resolve().parent.parent / "src"
STUBS = {
    "kelvano": SRC / "kelvano-stubs" / "__init__.pyi",
    "kelvano_shapes._native": SRC / "kelvano_shapes" / "_native.pyi",
}
MODULES = [
    "kelvano_shapes",
    "kelvano_shapes.complexes",
    "kelvano_shapes.dask",
    "kelvano_shapes.distances",
    "kelvano_shapes.image_io",
    "kelvano_shapes.io",
    "kelvano_shapes.plot",
    "kelvano_shapes.transforms",
    "kelvano_shapes.vectorizer",
    "kelvano_torch",
    "kelvano_torch._checks",
    "kelvano_torch._functional",
    "kelvano_torch._layers",
    "kelvano_torch._operators",
]
FLAGS = doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE


def stub_examples(module, stub):
    """A doctest per function of a stub whose docstring has examples."""
    parser = doctest.DocTestParser()
    for node in ast.parse(stub.read_text()).body:
        docstring = isinstance(node, ast.FunctionDef) and ast.get_docstring(node)
        if docstring and ">>>" in docstring:
            globs = {"np": np, "kelvano": kelvano, "kelvano_shapes": importlib.import_module("kelvano_shapes")}
            yield parser.get_doctest(docstring, globs, f"{module}.{node.name}", str(stub), node.lineno)


def module_examples(name):
    pytest.importorskip(name.split(".")[0])
    module = importlib.import_module(name)
    finder = doctest.DocTestFinder(exclude_empty=True)
    return [test for test in finder.find(module, globs={"np": np}) if test.examples]


def examples():
    found = [test for module, stub in STUBS.items() for test in stub_examples(module, stub)]
    for name in MODULES:
        try:
            found += module_examples(name)
        except pytest.skip.Exception:
            continue
    return found


EXAMPLES = examples()


def test_the_main_docstrings_have_examples():
    names = {test.name for test in EXAMPLES}
    assert any(name.startswith("kelvano.") for name in names)
    assert any(name.startswith("kelvano_shapes") for name in names)


@pytest.mark.parametrize("test", EXAMPLES, ids=lambda test: test.name)
def test_docstring_example(test):
    runner = doctest.DocTestRunner(optionflags=FLAGS)
    with np.printoptions(precision=4, suppress=True, legacy=False):
        runner.run(test)
    result = runner.summarize(verbose=False)
    assert result.failed == 0, f"{result.failed} of {result.attempted} examples of {test.name} failed (see above)"
