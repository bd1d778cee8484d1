// Vector float32 math over the layer of simd.h: the exponential of the smoothed step. Compiled
// once per target (see foreach_target.h).
#if defined(KELVANO_VECMATH_H_) == defined(KELVANO_TARGET_TOGGLE)
#ifdef KELVANO_VECMATH_H_
#undef KELVANO_VECMATH_H_
#else
#define KELVANO_VECMATH_H_
#endif

#include <bit>
#include <cstddef>
#include <cstdint>

#include "platform/simd.h"
#include "platform/simd_loops.h"

KELVANO_TARGET_BEGIN

namespace exp_detail {
// Generated and checked by scripts/exp_constants.py.
inline constexpr float kInvStep = 0x1.715476p+3f;   // 8/ln2
inline constexpr float kStepHi = 0x1.62e43p-4f;     // ln2/8 with its low bits zero
inline constexpr float kStepLo = -0x1.05c61p-32f;   // ln2/8 - kStepHi
inline constexpr float kShifter = 0x1.8p23f;        // adding it rounds to an integer, kept in the low bits
inline constexpr std::int32_t kShifterBits = 0x4b400000;
inline constexpr float kC1 = 0x1p-1f;               // expm1(r) ~ r + c1 r^2 + c2 r^3 + c3 r^4
inline constexpr float kC2 = 0x1.555c76p-3f;
inline constexpr float kC3 = 0x1.555da8p-5f;
// 2^(j/8) rounded to float32, and the relative error of each entry: 2^(j/8) = hi * (1 + tau).
alignas(32) inline constexpr float kPow2Hi[8] = {0x1p+0f,       0x1.172b84p+0f, 0x1.306fep+0f,  0x1.4bfdaep+0f,
                                                 0x1.6a09e6p+0f, 0x1.8ace54p+0f, 0x1.ae89fap+0f, 0x1.d5818ep+0f};
// The same entries doubled (exactly), for exp_for_step.
alignas(32) inline constexpr float kTwicePow2Hi[8] = {
    2 * kPow2Hi[0], 2 * kPow2Hi[1], 2 * kPow2Hi[2], 2 * kPow2Hi[3],
    2 * kPow2Hi[4], 2 * kPow2Hi[5], 2 * kPow2Hi[6], 2 * kPow2Hi[7]};
alignas(32) inline constexpr float kPow2Tau[8] = {0.0f,           -0x1.9c0c22p-27f, 0x1.125002p-25f, -0x1.0a355p-25f,
                                                  0x1.26055cp-26f, 0x1.67a1cap-28f,  -0x1.f9c304p-27f, -0x1.a5217cp-28f};
// exp_for_step's shifters: with vscalefps the reduction runs in units of 8 (see scaled_mantissa);
// elsewhere the shifter carries 126 * 8 more, which puts k - 1 in z's exponent field.
inline constexpr int kScalefUnit = 8;
inline constexpr float kBiasedShifter = kShifter + 126 * 8;
// Beyond these the result is +inf or +0 anyway; clamping keeps the reduction finite.
inline constexpr float kLowest = -104.0f;  // exp(-104) < 2^-150: rounds to +0
inline constexpr float kHighest = 89.0f;   // exp(89) > FLT_MAX: overflows to +inf
}  // namespace exp_detail

// Where the smoothed step 1 / (exp(x) + 1) saturates: exactly 1 for x <= kStepIsOne (see
// exp_for_step) and exactly 0 for x >= kStepIsZero, where exp overflows.
inline constexpr float kStepIsOne = -17.0f;
inline constexpr float kStepIsZero = exp_detail::kHighest;

// exp(x) for float32, faithfully rounded for every input: the result is one of the two floats
// that bracket the exact value (the value itself when it is a float, so exp(0) == 1), i.e. the
// error is below 1 ULP. exp(+inf) = +inf, exp(-inf) = +0, a NaN gives the same NaN made quiet,
// results beyond FLT_MAX are +inf, and the result is never -0. Every target runs the same IEEE
// operations (the fused multiply-adds through S::fma_in_exp, which the generic target without an
// fma instruction rounds twice, see simd.h), so the bits do not depend on the target.
// tests/native/exp_check.cpp proves all of this over all 2^32 inputs on every target the CPU
// runs (scripts/check_exp.py).
//
// Method: x is clamped to [-104, 89], then x = (8k + j) ln2/8 + r with |r| <= ln2/16 (j in 0..7)
// and exp(x) = 2^k * hi_j * (1 + tau_j + expm1(r)) up to the product tau_j * expm1(r).
//   z = x * 8/ln2 + 1.5*2^23 (one fma) rounds x * 8/ln2 to the integer m = 8k + j, held in z's
//       low mantissa bits; n = z - 1.5*2^23 is m as a float.
//   r_hi = x - n * ln2_hi is exact: ln2_hi has 20 bits, the difference is a multiple of 2^-28
//       (or x itself when m = 0) and below 2^-4 in magnitude.
//   r = r_hi - n * ln2_lo, rounded once (error <= 2^-29).
//   q = r + c1 r^2 + c2 r^3 + c3 r^4 + tau_j, by Horner's rule in fmas, the last one adding tau_j.
//       The polynomial is a minimax fit of expm1 on |r| <= 0.04333 (error 2^-32.4).
//   v = hi_j * q + hi_j, rounded once, in [0.95, 1.92].
//   v * 2^k: a normal result is v with k added to its exponent field (exact), capped at +inf.
//       A subnormal one is rounded once by w = v * 2^(k+24) + 2^-102 (one fma on normal
//       numbers, the spacing of floats near 2^-102 being that of subnormals times 2^24), whose
//       bits minus those of 2^-102 are the subnormal's bits. No instruction produces a subnormal:
//       that costs a microcode assist of hundreds of cycles on Intel cores.
// Error of v before its rounding, relative: r 2^-29, rounding of the inner Horner value 2^-28.5
// (0.5 ULP of a value near 1, times |r| < 2^-4.5), rounding of q 2^-29, polynomial 2^-32.4, the
// dropped tau_j * expm1(r) 2^-29.5: together below 0.15 ULP. Hence the error is below
// 0.5 + 0.15 = 0.65 ULP for normal results and below 0.5 + 0.65/2 < 0.83 ULP for subnormal
// ones (the second rounding drops at least one bit, so the first error counts half).
namespace exp_detail {

// v = 2^(j/8) * (1 + expm1(r)) ~ exp(xc) / 2^k, for xc in [-104, 89] and z = xc * 8/ln2 + shifter
// rounded to an integer, m = 8k + j, in its low bits. `shifter` is kShifter plus a multiple of 8
// (even, so ties of the rounding go the same way); that multiple ends up in k. With the doubled
// table kTwicePow2Hi as `hi_table` the result is exactly 2 v.
// Everything may be taken in units of `unit` (a power of two): z and shifter divided by it, and
// with them n = z - shifter. Dividing by a power of two is exact, so m (the low mantissa bits of z
// are the same), r and v are the same bits; with unit 8, n = m / 8, whose floor is k.
template <class S, int unit = 1>
KELVANO_INLINE typename S::F scaled_mantissa(typename S::F xc, typename S::F z, float shifter,
                                                 typename S::Table8 hi_table, typename S::Table8 tau_table) {
  using F = typename S::F;
  using I = typename S::I;
  const F n = z - S::set(shifter);
  const F r_hi = S::fma_in_exp(n, S::set(-kStepHi * unit), xc);
  const F r = S::fma_in_exp(n, S::set(-kStepLo * unit), r_hi);
  F w = S::fma_in_exp(S::set(kC3), r, S::set(kC2));
  w = S::fma_in_exp(w, r, S::set(kC1));
  w = S::fma_in_exp(w, r, S::set(1.0f));
  const I m = S::bits(z);
  const F hi = S::lookup(hi_table, m);
  const F q = S::fma_in_exp(w, r, S::lookup(tau_table, m));
  return S::fma_in_exp(hi, q, hi);
}

// k << 23 from z's low bits: the bits of the shifter shifted by 20 vanish, and the mask drops j.
template <class S>
KELVANO_INLINE typename S::I exponent_field(typename S::F z) {
  return S::template shl<20>(S::bits(z)) & S::set_int(static_cast<std::int32_t>(0xff800000u));
}

}  // namespace exp_detail

template <class S>
KELVANO_INLINE typename S::F exp(typename S::F x) {
  using namespace exp_detail;
  using F = typename S::F;
  using I = typename S::I;
  // min(bound, x) and max(bound, x) return x when it is NaN.
  const F xc = S::min(S::set(kHighest), S::max(S::set(kLowest), x));
  const F z = S::fma_in_exp(xc, S::set(kInvStep), S::set(kShifter));
  const F v = scaled_mantissa<S>(xc, z, kShifter, S::table8(kPow2Hi), S::table8(kPow2Tau));
  const I k_exp = exponent_field<S>(z);
  const I normal = S::bits(v) + k_exp;  // below the smallest normal's bits when subnormal
  const F tiny = S::fma_in_exp(v, S::from_bits(k_exp + S::set_int(151 << 23)), S::set(0x1p-102f));
  const I subnormal = S::bits(tiny) - S::set_int(std::bit_cast<std::int32_t>(0x1p-102f));
  const I y = S::select(normal < S::set_int(0x00800000), subnormal, S::min(normal, S::set_int(0x7f800000)));
  return S::select(x != x, x + x, S::from_bits(y));
}

// The tables of exp_for_step (the entries 2^(j/8) as it scales them, see there). A loop makes them
// once, before it (step_exp_tables), and passes them to every call: compilers do not always move
// their loads out of the loop, and may load them again at every use.
template <class S>
struct StepExpTables {
  typename S::Table8 hi, tau;
};

template <class S>
KELVANO_INLINE StepExpTables<S> step_exp_tables() {
  return {S::table8(S::has_scalef ? exp_detail::kPow2Hi : exp_detail::kTwicePow2Hi), S::table8(exp_detail::kPow2Tau)};
}

// exp as the smoothed step 1 / (exp(x) + 1) needs it, in fewer operations.
//  - For x >= -17 (kStepIsOne) it returns the bits of exp above: v * 2^k in one operation that is exact
//    wherever exp's result is a float, overflows to +inf exactly where exp's does and keeps a
//    NaN. With AVX-512 that is vscalefps. Elsewhere the shifter carries 126 * 8 more, so z's
//    exponent field is that of 2^(k-1) (k - 1 in -26 .. 127, always a normal float), and the
//    operation is the multiplication (2 v) * 2^(k-1), 2 v coming exactly from a doubled table.
//  - Below -17, every faithfully rounded exp(x) is under 2^-24 and so vanishes when added to 1
//    (1 + 2^-24 rounds to 1); this returns exp(-17) ~ 4.1e-8 there, which vanishes as well.
// So 1 / (exp_for_step(x) + 1) equals 1 / (exp(x) + 1) for every float x (tests/native/step_check
// compares them over all inputs), and the step never meets a subnormal exponential.
// Callers that know every lane's x to be at most kHighest (NaN excluded) may pass
// below_highest = true, which drops the clamp from above (then the identity).
// It comes in two halves, so that a loop can run the halves of different elements side by side
// (software pipelining): exp_for_step_start clamps x and rounds it to its reduction index,
// exp_for_step_finish does the rest.
template <class S>
struct StepExpStart {
  typename S::F xc, z;
};

template <class S, bool below_highest = false>
KELVANO_INLINE StepExpStart<S> exp_for_step_start(typename S::F x) {
  using namespace exp_detail;
  using F = typename S::F;
  const F above_one = S::at_least(S::set(kStepIsOne), x);
  const F xc = below_highest ? above_one : S::at_most(S::set(kHighest), above_one);
  if constexpr (S::has_scalef) {
    return {xc, S::fma_in_exp(xc, S::set(kInvStep / kScalefUnit), S::set(kShifter / kScalefUnit))};
  } else {
    return {xc, S::fma_in_exp(xc, S::set(kInvStep), S::set(kBiasedShifter))};
  }
}

template <class S>
KELVANO_INLINE typename S::F exp_for_step_finish(StepExpStart<S> start, const StepExpTables<S>& tables) {
  using namespace exp_detail;
  if constexpr (S::has_scalef) {
    // In units of 8 (see scaled_mantissa), so that n = m / 8 is the scale's operand as it is.
    constexpr float kShifterInUnits = kShifter / kScalefUnit;
    return S::scalef(scaled_mantissa<S, kScalefUnit>(start.xc, start.z, kShifterInUnits, tables.hi, tables.tau),
                     start.z - S::set(kShifterInUnits));
  } else {
    return scaled_mantissa<S>(start.xc, start.z, kBiasedShifter, tables.hi, tables.tau) *
           S::from_bits(exponent_field<S>(start.z));
  }
}

template <class S, bool below_highest = false>
KELVANO_INLINE typename S::F exp_for_step(typename S::F x, const StepExpTables<S>& tables) {
  return exp_for_step_finish<S>(exp_for_step_start<S, below_highest>(x), tables);
}

KELVANO_TARGET_END

#endif
