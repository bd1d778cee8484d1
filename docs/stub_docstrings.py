"""Sphinx extension: the native module's docstrings, taken from its type stubs.

The compiled module `kelvano` carries signatures but no docstrings; its documentation lives in the
stub package (src/kelvano-stubs/__init__.pyi), where editors and type checkers read it too. This
hands each stub docstring to autodoc before napoleon turns its sections into fields, and warns (an
error under -W) about a function that has no docstring in the stub, and about a name in the
`__all__` of a documented module that has no entry in the pages.
"""
from __future__ import annotations

import ast
import importlib
import pathlib
from typing import Any

from sphinx.application import Sphinx
from sphinx.environment import BuildEnvironment
from sphinx.util import logging
from sphinx.util.docstrings import prepare_docstring

STUB = pathlib.Path(__file__).resolve().parent.parent / "src" / "kelvano-stubs" / "__init__.pyi"

logger = logging.getLogger(__name__)


def stub_docstrings() -> dict[str, str | None]:
    """Each function of the stub and its docstring (None where it has none)."""
    tree = ast.parse(STUB.read_text(), str(STUB))
    return {node.name: ast.get_docstring(node) for node in tree.body if isinstance(node, ast.FunctionDef)}


def setup(app: Sphinx) -> dict[str, Any]:
    docstrings = stub_docstrings()

    def fill_docstring(app: Sphinx, what: str, name: str, obj: Any, options: Any, lines: list[str]) -> None:
        module, _, function = name.rpartition(".")
        if module == "kelvano" and not lines and docstrings.get(function):
            lines[:] = prepare_docstring(docstrings[function])
            app.env.note_dependency(str(STUB))  # an edit of the stub rebuilds the page

    def check_coverage(app: Sphinx, env: BuildEnvironment) -> None:
        domain = env.get_domain("py")
        for name, docstring in docstrings.items():
            if not docstring:
                logger.warning("kelvano.%s has no docstring in %s", name, STUB)
        for module in sorted(domain.modules):  # type: ignore[attr-defined]
            for name in getattr(importlib.import_module(module), "__all__", ()):
                if f"{module}.{name}" not in domain.objects:  # type: ignore[attr-defined]
                    logger.warning("%s.%s is in __all__ but not in the API reference", module, name)

    # Before napoleon (priority 500), which reads the numpy-style sections.
    app.connect("autodoc-process-docstring", fill_docstring, priority=100)
    app.connect("env-check-consistency", check_coverage)
    return {"parallel_read_safe": True, "parallel_write_safe": True}
