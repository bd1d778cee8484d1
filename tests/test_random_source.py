"""The seeded random source, piece by piece, through a native test program: the ChaCha block
function against published test vectors, the seed expansion and the 64-bit stream against an
independent Python model, the ziggurat tables against their published values, and the normal
sampler against the model (bit for bit) and the normal distribution (statistically)."""
import math
import struct
import subprocess

import numpy as np
import pytest

import seeded_reference as ref


@pytest.fixture
def program(native_program):
    exe = native_program("random_source")

    def run(*args):
        done = subprocess.run([str(exe), *map(str, args)], capture_output=True, text=True, check=True)
        return done.stdout.split()

    return run


def _words(serialized_hex):
    return list(struct.unpack("<16I", bytes.fromhex(serialized_hex)))


# Nonce 00 00 00 09 00 00 00 4a 00 00 00 00 read as three little-endian words; with a 64-bit
# counter and stream number the second word is the counter's high half, the last two the stream.
_RFC_NONCE = struct.unpack("<3I", bytes.fromhex("000000090000004a00000000"))
_RFC_KEY = list(struct.unpack("<8I", bytes(range(32))))

BLOCK_VECTORS = [
    # RFC 8439 section 2.3.2: ChaCha20, key 00 01 .. 1f, block count 1.
    pytest.param(
        20, 1 | _RFC_NONCE[0] << 32, _RFC_NONCE[1] | _RFC_NONCE[2] << 32, _RFC_KEY,
        "10f1e7e4d13b5915500fdd1fa32071c4c7d1f4c733c068030422aa9ac3d46c4e"
        "d2826446079faa0914c2d705d98b02a2b5129cd1de164eb9cbd083e8a2503c4e",
        id="chacha20-rfc8439-2.3.2",
    ),
    # RFC 8439 appendix A.1, test vector 1: ChaCha20, all-zero key and nonce, block 0.
    pytest.param(
        20, 0, 0, [0] * 8,
        "76b8e0ada0f13d90405d6ae55386bd28bdd219b8a08ded1aa836efcc8b770dc7"
        "da41597c5157488d7724e03fb8d84a376a43b8f41518a11cc387b669b2ee6586",
        id="chacha20-zero",
    ),
    # The ChaCha test vectors with an all-zero 256-bit key and IV, first block, 12 and 8 rounds.
    pytest.param(
        12, 0, 0, [0] * 8,
        "9bf49a6a0755f953811fce125f2683d50429c3bb49e074147e0089a52eae155f"
        "0564f879d27ae3c02ce82834acfa8c793a629f2ca0de6919610be82f411326be",
        id="chacha12-zero",
    ),
    pytest.param(
        8, 0, 0, [0] * 8,
        "3e00ef2f895f40d67f5bb8e81f09a5a12c840ec3ce9a7f3b181be188ef711a1e"
        "984ce172b9216f419f445367456d5619314a42a3da86b001387bfdb80e0cfe42",
        id="chacha8-zero",
    ),
]


@pytest.mark.parametrize("rounds,counter,stream,key,serialized", BLOCK_VECTORS)
def test_block_function_reproduces_published_vectors(program, rounds, counter, stream, key, serialized):
    expected = _words(serialized)
    native = [int(w, 16) for w in program("block", rounds, counter, stream, *key)]
    assert native == expected
    # The Python model that the tests below trust is held to the same vectors.
    assert ref.chacha_blocks(key, [counter], stream, rounds)[0].tolist() == expected


@pytest.mark.parametrize("seed", [0, 1, 2**32 - 1, 2**63, 0x0123456789ABCDEF, 2**64 - 1])
def test_seed_expansion(program, seed):
    assert [int(w, 16) for w in program("seed", seed)] == ref.expand_seed(seed)


@pytest.mark.parametrize("seed", [0, 7, 2**64 - 1])
def test_stream_is_the_chacha12_keystream_in_64_bit_pairs(program, seed):
    # 300 draws cross nine refills of the four-block buffer.
    native = [int(v, 16) for v in program("draws", seed, 300)]
    assert native == ref.draws(seed, 300)


def test_ziggurat_tables(program):
    rows = [line for line in zip(*[iter(program("tables"))] * 2)]
    x = [float.fromhex(a) for a, _ in rows]
    f = [float.fromhex(b) for _, b in rows]
    assert len(x) == len(f) == 257
    published_x = {0: 3.91075795953709, 1: 3.654152885361009, 2: 3.4492782985609645,
                   255: 0.2152418959132738, 256: 0.0}
    published_f = {0: "0x1.f4a946f0d1e21p-12", 1: 0.001260285930498598, 3: "0x1.08a1f03b0d9d7p-8",
                   94: "0x1.a6b7e0b1996dfp-3", 255: 0.9771017012827313, 256: 1.0}
    for i, value in published_x.items():
        assert x[i] == value, i
    for i, value in published_f.items():
        assert f[i] == (float.fromhex(value) if isinstance(value, str) else value), i
    assert f[0] == 0.000477467764586655 and f[3] == 0.004037972593371872 and f[94] == 0.2064054063986793
    assert all(a > b for a, b in zip(x, x[1:])) and all(a < b for a, b in zip(f, f[1:]))
    # Every other entry is the construction rule evaluated in float64 with the C library.
    assert (x, f) == ref.ziggurat_tables()


def test_normals_match_the_model_bit_for_bit(program, tmp_path):
    # Seed 21 reaches the tail twice, and rejects in a wedge, within its first 1000 values.
    model = ref.Normals(21, 1200)
    expected = [model() for _ in range(1000)]
    assert model.paths["tail"] >= 1 and model.paths["rejected"] >= 1 and model.paths["wedge"] >= 1
    path = tmp_path / "normals.f64"
    program("normals", 21, 1000, path)
    assert np.fromfile(path, dtype=np.float64).tolist() == expected


def test_normals_follow_the_standard_normal(program, tmp_path):
    n = 4_000_000
    path = tmp_path / "normals.f64"
    program("normals", 20261215, n, path)
    z = np.fromfile(path, dtype=np.float64)
    assert z.size == n and np.isfinite(z).all()
    # Every bound is five standard deviations of the statistic for a sample of n.
    assert abs(z.mean()) < 5 / math.sqrt(n)
    assert abs(z.var() - 1) < 5 * math.sqrt(2 / n)
    for cut in (3.0, ref.R):
        p = math.erfc(cut / math.sqrt(2))
        count = np.count_nonzero(np.abs(z) > cut)
        assert abs(count - n * p) < 5 * math.sqrt(n * p * (1 - p)), cut
    # Chi-square over the 512 cells that the layer edges cut the line into: a wrong edge or
    # density in any single layer shows here.
    x, _ = ref.ziggurat_tables()
    edges = np.array([-v for v in x[1:256]] + [0.0] + x[255:0:-1])
    counts = np.bincount(np.searchsorted(edges, z), minlength=edges.size + 1)
    cdf = np.array([0.0] + [0.5 * math.erfc(-e / math.sqrt(2)) for e in edges] + [1.0])
    expected = n * np.diff(cdf)
    chi2 = float(((counts - expected) ** 2 / expected).sum())
    dof = edges.size
    assert chi2 < dof + 5 * math.sqrt(2 * dof)
