"""The package kelvano_shapes as a whole: its version and the names it imports when first used."""
import pathlib
import re

import pytest

import kelvano
import kelvano_shapes

PYPROJECT = pathlib.Path(__file__).resolve().parent.parent / "pyproject.toml"


def test_version_is_the_distributions_and_the_native_module_has_none():
    declared = re.search(r'^version = "([^"]+)"$', PYPROJECT.read_text(), re.MULTILINE).group(1)
    assert kelvano_shapes.__version__ == declared
    assert not hasattr(kelvano, "__version__")  # its namespace holds its functions only


@pytest.mark.parametrize("name", sorted(kelvano_shapes._LAZY))
def test_each_lazy_name_comes_from_its_module(name):
    assert name in kelvano_shapes.__all__
    assert getattr(kelvano_shapes, name).__module__ == kelvano_shapes._LAZY[name]
