"""This build gives the recorded x86-64 bits of every function on the seeded cases of
bit_identity.py (the direction generators, which call the C library, within 2 ulp)."""
import numpy as np
import pytest

import bit_identity
import kelvano


@pytest.fixture(scope="module")
def differences():
    return bit_identity.differences(bit_identity.results())


def test_cases_cover_every_function():
    assert {name for name, _, _ in bit_identity.cases()} == set(kelvano.__all__)


@pytest.mark.parametrize("function", sorted(kelvano.__all__))
def test_recorded_bits(differences, function):
    assert {key: what for key, what in differences.items() if key.startswith(f"{function}[")} == {}


def test_ulp_distance():
    a = np.array([1.0, -0.0, 0.0, np.nan, np.nan, 1e-45], np.float32)
    b = np.array([np.nextafter(np.float32(1.0), np.float32(2.0)), 0.0, -1e-45, np.nan, 1.0, -1e-45], np.float32)
    distance = bit_identity.ulp_distance(a, b)
    assert distance[:4].tolist() == [1, 0, 1, 0] and distance[4] > 2**20 and distance[5] == 2
