"""An independent, slow model of the seeded directions, written in Python from the published
algorithms: the PCG32 seed expansion, the ChaCha block function (NumPy, many blocks at once), the
64-bit draws, the 256-layer ziggurat and the column normalisation. Python floats are float64 and
math.exp/math.log are the C library's, so on the same machine the model reproduces every bit."""
import math
import struct

import numpy as np

MASK64 = 2**64 - 1


def expand_seed(seed):
    """Eight 32-bit key words from a 64-bit seed (PCG32, state advanced before each output)."""
    words, state = [], seed
    for _ in range(8):
        state = (state * 6364136223846793005 + 0xA17654E46FBE17F3) & MASK64
        xorshifted = ((state >> 45) ^ (state >> 27)) & 0xFFFFFFFF
        rot = state >> 59
        words.append(((xorshifted >> rot) | (xorshifted << (32 - rot))) & 0xFFFFFFFF)
    return words


def chacha_blocks(key, counters, stream, rounds):
    """The output words of one ChaCha block per counter, shape (len(counters), 16)."""
    counters = np.asarray(counters, dtype=np.uint64)
    n = counters.size
    state = np.empty((16, n), dtype=np.uint32)
    state[0:4] = np.frombuffer(b"expand 32-byte k", dtype="<u4")[:, None]
    state[4:12] = np.asarray(key, dtype=np.uint32)[:, None]
    state[12] = (counters & np.uint64(0xFFFFFFFF)).astype(np.uint32)
    state[13] = (counters >> np.uint64(32)).astype(np.uint32)
    state[14] = stream & 0xFFFFFFFF
    state[15] = stream >> 32
    x = state.copy()

    def rotl(v, c):
        return (v << np.uint32(c)) | (v >> np.uint32(32 - c))

    def quarter(a, b, c, d):
        x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16)  # noqa: E702
        x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12)  # noqa: E702
        x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8)  # noqa: E702
        x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7)  # noqa: E702

    for _ in range(rounds // 2):
        for a, b, c, d in ((0, 4, 8, 12), (1, 5, 9, 13), (2, 6, 10, 14), (3, 7, 11, 15)):
            quarter(a, b, c, d)
        for a, b, c, d in ((0, 5, 10, 15), (1, 6, 11, 12), (2, 7, 8, 13), (3, 4, 9, 14)):
            quarter(a, b, c, d)
    return (x + state).T


def draws(seed, count):
    """The first `count` 64-bit draws of the ChaCha12 stream (number 0) keyed from `seed`."""
    blocks = (2 * count + 15) // 16
    words = chacha_blocks(expand_seed(seed), np.arange(blocks), 0, 12).reshape(-1)
    return [int(lo) | int(hi) << 32 for lo, hi in zip(words[0 : 2 * count : 2], words[1 : 2 * count : 2])]


R = 3.6541528853610088
V = 0.00492867323399


def ziggurat_tables():
    def f(x):
        return math.exp(-x * x / 2)

    x = [V / f(R), R]
    for i in range(2, 256):
        x.append(math.sqrt(-2 * math.log(V / x[i - 1] + f(x[i - 1]))))
    x.append(0.0)
    fx = [f(v) for v in x]
    # The published table's values of three densities that the rule misses by a few ulps.
    fx[0] = float.fromhex("0x1.f4a946f0d1e21p-12")
    fx[3] = float.fromhex("0x1.08a1f03b0d9d7p-8")
    fx[94] = float.fromhex("0x1.a6b7e0b1996dfp-3")
    return x, fx


def _double(bits):
    return struct.unpack("<d", struct.pack("<Q", bits))[0]


class Normals:
    """Standard normal draws from a seed; `paths` counts how each value was accepted."""

    def __init__(self, seed, max_draws):
        self._draws = iter(draws(seed, max_draws))
        self._x, self._f = ziggurat_tables()
        self.paths = {"layer": 0, "wedge": 0, "tail": 0, "rejected": 0}

    def __call__(self):
        X, F, nxt = self._x, self._f, self._draws.__next__
        while True:
            v = nxt()
            i = v & 0xFF
            u = _double((v >> 12) | 0x4000000000000000) - 3.0
            x = u * X[i]
            if abs(x) < X[i + 1]:
                self.paths["layer"] += 1
                return x
            if i == 0:
                self.paths["tail"] += 1
                while True:
                    a = _double((nxt() >> 12) | 0x3FF0000000000000) - (1 - 2**-53)
                    b = _double((nxt() >> 12) | 0x3FF0000000000000) - (1 - 2**-53)
                    xt, yt = math.log(a) / R, -2.0 * math.log(b)
                    if xt * xt <= yt:
                        return xt - R if u < 0 else R - xt
            w = (nxt() >> 11) * 2.0**-53
            if math.exp(-0.5 * (x * x)) > w * (F[i] - F[i + 1]) + F[i + 1]:
                self.paths["wedge"] += 1
                return x
            self.paths["rejected"] += 1


def uniform_directions(num_thetas, d, seed):
    """The model of generate_uniform_directions, with float32 arithmetic in NumPy scalars."""
    normal = Normals(seed, 4 * num_thetas * d + 64)
    out = np.zeros((d, num_thetas), dtype=np.float32)
    for t in range(num_thetas):
        column = [np.float32(normal()) for _ in range(d)]
        total = np.float32(0)
        for z in column:
            total = np.float32(total + z * z)
        norm = np.sqrt(total)
        out[:, t] = [z / norm for z in column] if norm > np.float32(1e-10) else column
    return out
