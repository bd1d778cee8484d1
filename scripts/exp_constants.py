"""Derives the constants of the float32 exponential in src/simd/vecmath.h and prints them as
C++ hexadecimal float literals. Run it to check or regenerate them; it needs only NumPy.

The exponential reduces x = (8k + j) ln2/8 + r with |r| <= ln2/16 and uses
    exp(x) = 2^k * T[j] * (1 + tau[j]) * (1 + q(r)),  q(r) = r + c1 r^2 + c2 r^3 + c3 r^4,
where T[j] = 2^(j/8) rounded to float32 and tau[j] is the relative rounding error of that entry.
"""
import decimal
import numpy as np

decimal.getcontext().prec = 60
D = decimal.Decimal
LN2 = D(2).ln()
# |r| stays below ln2/16 up to the rounding of x * 8/ln2 (relative 2^-24 of at most 1200).
R = float(LN2 / 16) * (1 + 2e-4)


def f32(value):
    return float(np.float32(float(value)))


def hexf(value):
    mantissa, exponent = float(value).hex().split("p")
    return f"{mantissa.rstrip('0').rstrip('.')}p{exponent}f" if value else "0.0f"


def lawson_minimax(degree_terms, grid, target, weight, iterations=400):
    """Minimax fit of sum(c_i * grid**p_i) to target under weight, by Lawson's reweighted least squares."""
    basis = np.stack([grid**p for p in degree_terms], axis=1)
    w = np.full(len(grid), 1.0 / len(grid))
    for _ in range(iterations):
        sw = np.sqrt(w)
        coeffs, *_ = np.linalg.lstsq(basis * (sw * weight)[:, None], target * sw * weight, rcond=None)
        err = np.abs((basis @ coeffs - target) * weight)
        w = w * err
        w /= w.sum()
    return coeffs


def main():
    l_hi = f32(LN2 / 8)
    l_lo = f32(LN2 / 8 - D(l_hi))
    print("inv_step   =", hexf(f32(8 / LN2)), " // 8/ln2")
    print("ln2_8_hi   =", hexf(l_hi), " // ln2/8, 24 bits: n * ln2_8_hi is exact in the fma")
    print("ln2_8_lo   =", hexf(l_lo), " // ln2/8 - ln2_8_hi")

    # q(r) - r = r^2 (c1 + c2 r + c3 r^2) against expm1(r) - r, minimising the absolute error of q.
    grid = np.linspace(-R, R, 20001)
    grid = grid[grid != 0]
    target = (np.expm1(grid) - grid) / grid**2
    coeffs = lawson_minimax([0, 1, 2], grid, target, grid**2)
    c = [f32(v) for v in coeffs]
    for i, v in enumerate(c, 1):
        print(f"c{i}         =", hexf(v))
    # Error of q with the float32 coefficients, evaluated in long double.
    g = np.linspace(-R, R, 200001).astype(np.longdouble)
    q = g + g * g * (np.longdouble(c[0]) + g * (np.longdouble(c[1]) + g * np.longdouble(c[2])))
    err = np.max(np.abs(q - np.expm1(g)))
    print(f"max |q(r) - expm1(r)| on |r| <= {R:.6f}: {float(err):.3e} = 2^{np.log2(float(err)):.2f}")

    hi, tau = [], []
    for j in range(8):
        exact = (LN2 * j / 8).exp()
        t = f32(exact)
        hi.append(hexf(t))
        tau.append(hexf(f32(exact / D(t) - 1)))
    print("table_hi   = {" + ", ".join(hi) + "}")
    print("table_tau  = {" + ", ".join(tau) + "}")


if __name__ == "__main__":
    main()
