"""Sphinx configuration. The site is built from the Markdown pages in this folder and the docstrings
of the installed packages; those of the native module come from its type stubs (stub_docstrings)."""
import importlib.metadata
import pathlib
import sys

HERE = pathlib.Path(__file__).resolve().parent
sys.path.insert(0, str(HERE))

project = "kelvano"
author = "the kelvano developers"
copyright = "2026, the kelvano developers"
release = version = importlib.metadata.version("kelvano")

extensions = ["myst_parser", "sphinx.ext.autodoc", "sphinx.ext.napoleon", "stub_docstrings"]
source_suffix = {".md": "markdown"}
exclude_patterns = ["_build"]

myst_heading_anchors = 3
# `name` in a docstring is code, as in the Markdown pages.
default_role = "code"
napoleon_google_docstring = False
# Types such as "float32 array, N x D" are descriptions, not names to link.
napoleon_use_param = False
napoleon_use_rtype = False
autodoc_member_order = "bysource"
# Types show in the signature; the docstrings describe each parameter once, in their own words.
autodoc_typehints = "signature"
# The layers would otherwise show torch's own docstrings of the methods they override.
autodoc_inherit_docstrings = False
# Offline builds cannot link to other projects' sites: their names stay plain text.
nitpick_ignore_regex = [("py:(class|obj|func|data)", r"(torch|numpy|np|npt|nn)(\..*)?")]

html_theme = "alabaster"
html_title = f"kelvano {release}"
# Wide enough for the code examples and the function table without scrolling.
html_theme_options = {"page_width": "1240px", "sidebar_width": "240px"}
