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
#include <type_traits>
#include <utility>

#include "simd/simd.h"
#include "simd/simd_loops.h"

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
// operations (the fused multiply-adds through S::fma_in_exp or exp_detail::Chain, which the
// baseline target without an fma instruction runs in double, rounding some twice, see simd.h),
// so the bits do not depend on the target.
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

// The lanes in which scaled_mantissa runs its chain of fused multiply-adds: S::ExpChain where the
// target has one (the baseline target without an fma instruction: see simd_baseline.h), else
// these, S::F itself with one S::fma_in_exp per step. The operations:
//   of(v), set(x)                  the lanes of an S::F, a broadcast
//   lookup<table>(t, i)            table[i & 7] per lane, where t is S::table8(table), made once
//                                  before a loop: a chain reads one or the other
//   fma(a, b, c)                   a * b + c rounded to float32
//   fma_exact(a, b, c)             the same where the result is a float32 (no rounding)
//   fma_near<e>(a, b, c)           the same where the result lies in [2^(e-1), 2^(e+1)) and the
//                                  float c in [2^e, 2^(e+1))
//   fma_to_float(a, b, c)          fma, as an S::F
//   reduce(x, scale, shifter)      z = x * scale + shifter rounded (an fma whose result lies in
//                                  [2^23, 2^24), so an integer): {z - shifter, z's bits, of
//                                  which only the 23 low ones count}
template <class S>
struct InFloats {
  typename S::F v;

  static KELVANO_INLINE InFloats of(typename S::F f) { return {f}; }
  static KELVANO_INLINE InFloats set(float x) { return {S::set(x)}; }
  template <const float (&table)[8]>
  static KELVANO_INLINE InFloats lookup(typename S::Table8 t, typename S::I i) { return {S::lookup(t, i)}; }
  static KELVANO_INLINE InFloats fma(InFloats a, InFloats b, InFloats c) { return {S::fma_in_exp(a.v, b.v, c.v)}; }
  static KELVANO_INLINE InFloats fma_exact(InFloats a, InFloats b, InFloats c) { return fma(a, b, c); }
  template <int e>
  static KELVANO_INLINE InFloats fma_near(InFloats a, InFloats b, float c) { return fma(a, b, set(c)); }
  static KELVANO_INLINE typename S::F fma_to_float(InFloats a, InFloats b, InFloats c) { return fma(a, b, c).v; }
  static KELVANO_INLINE std::pair<InFloats, typename S::I> reduce(InFloats x, float scale, float shifter) {
    const typename S::F z = S::fma_in_exp(x.v, S::set(scale), S::set(shifter));
    return {{z - S::set(shifter)}, S::bits(z)};
  }
};

template <class S>
inline constexpr bool kOwnChain = requires { typename S::ExpChain; };

template <class S>
auto chain_of() {
  if constexpr (kOwnChain<S>) {
    return std::type_identity<typename S::ExpChain>{};
  } else {
    return std::type_identity<InFloats<S>>{};
  }
}
template <class S>
using Chain = typename decltype(chain_of<S>())::type;

// v = 2^(j/8) * (1 + expm1(r)) ~ exp(xc) / 2^k, for x = xc in [-104, 89] and {n, m} =
// Chain<S>::reduce(x, 8/ln2, shifter): z = xc * 8/ln2 + shifter rounded to an integer, m = 8k + j
// in its low bits, and n = z - shifter. `shifter` is kShifter plus a multiple of 8 (even, so ties
// of the rounding go the same way); that multiple ends up in k. With the doubled table
// `hi_table` the result is exactly 2 v.
// Everything may be taken in units of `unit` (a power of two): z and shifter divided by it, and
// with them n = z - shifter. Dividing by a power of two is exact, so m (the low mantissa bits of z
// are the same), r and v are the same bits; with unit 8, n = m / 8, whose floor is k.
template <class S, int unit = 1, const float (&hi_table)[8] = kPow2Hi>
KELVANO_INLINE typename S::F scaled_mantissa(Chain<S> x, Chain<S> n, typename S::I m, typename S::Table8 hi_entries,
                                             typename S::Table8 tau_entries) {
  using C = Chain<S>;
  const C r_hi = C::fma_exact(n, C::set(-kStepHi * unit), x);
  const C r = C::fma(n, C::set(-kStepLo * unit), r_hi);
  // |r| < 0.0434, so the Horner values lie within 0.03 of the constants they add.
  C w = C::template fma_near<-3>(C::set(kC3), r, kC2);
  w = C::template fma_near<-1>(w, r, kC1);
  w = C::template fma_near<0>(w, r, 1.0f);
  const C hi = C::template lookup<hi_table>(hi_entries, m);
  const C q = C::fma(w, r, C::template lookup<kPow2Tau>(tau_entries, m));
  return C::fma_to_float(hi, q, hi);
}

// The same for z in float lanes.
template <class S, int unit = 1, const float (&hi_table)[8] = kPow2Hi>
KELVANO_INLINE typename S::F scaled_mantissa(typename S::F xc, typename S::F z, float shifter,
                                             typename S::Table8 hi_entries, typename S::Table8 tau_entries) {
  using C = Chain<S>;
  return scaled_mantissa<S, unit, hi_table>(C::of(xc), C::of(z - S::set(shifter)), S::bits(z), hi_entries, tau_entries);
}

// k << 23 from the low bits of z's bits: the bits of the shifter shifted by 20 vanish, and the
// mask drops j.
template <class S>
KELVANO_INLINE typename S::I exponent_field(typename S::I z_bits) {
  return S::template shl<20>(z_bits) & S::set_int(static_cast<std::int32_t>(0xff800000u));
}

}  // namespace exp_detail

template <class S>
KELVANO_INLINE typename S::F exp(typename S::F x) {
  using namespace exp_detail;
  using F = typename S::F;
  using I = typename S::I;
  // min(bound, x) and max(bound, x) return x when it is NaN.
  const F xc = S::min(S::set(kHighest), S::max(S::set(kLowest), x));
  const Chain<S> x_lanes = Chain<S>::of(xc);
  const auto [n, m] = Chain<S>::reduce(x_lanes, kInvStep, kShifter);
  const F v = scaled_mantissa<S>(x_lanes, n, m, S::table8(kPow2Hi), S::table8(kPow2Tau));
  const I k_exp = exponent_field<S>(m);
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
// exp_for_step_finish does the rest; exp_for_step(x) is the one after the other.
template <class S>
struct StepExpStart {
  typename S::F xc, z;
};

// A target with a chain of its own (see exp_detail::InFloats) also takes the reduction in it.
template <class S>
  requires exp_detail::kOwnChain<S>
struct StepExpStart<S> {
  exp_detail::Chain<S> x, n;
  typename S::I m;
};

template <class S, bool below_highest = false>
KELVANO_INLINE StepExpStart<S> exp_for_step_start(typename S::F x) {
  using namespace exp_detail;
  using F = typename S::F;
  const F above_one = S::at_least(S::set(kStepIsOne), x);
  const F xc = below_highest ? above_one : S::at_most(S::set(kHighest), above_one);
  if constexpr (kOwnChain<S>) {
    const Chain<S> x_lanes = Chain<S>::of(xc);
    const auto [n, m] = Chain<S>::reduce(x_lanes, kInvStep, kBiasedShifter);
    return {x_lanes, n, m};
  } else if constexpr (S::has_scalef) {
    return {xc, S::fma_in_exp(xc, S::set(kInvStep / kScalefUnit), S::set(kShifter / kScalefUnit))};
  } else {
    return {xc, S::fma_in_exp(xc, S::set(kInvStep), S::set(kBiasedShifter))};
  }
}

template <class S>
KELVANO_INLINE typename S::F exp_for_step_finish(StepExpStart<S> start, const StepExpTables<S>& tables) {
  using namespace exp_detail;
  if constexpr (kOwnChain<S>) {
    return scaled_mantissa<S, 1, kTwicePow2Hi>(start.x, start.n, start.m, tables.hi, tables.tau) *
           S::from_bits(exponent_field<S>(start.m));
  } else if constexpr (S::has_scalef) {
    // In units of 8 (see scaled_mantissa), so that n = m / 8 is the scale's operand as it is.
    constexpr float kShifterInUnits = kShifter / kScalefUnit;
    return S::scalef(scaled_mantissa<S, kScalefUnit>(start.xc, start.z, kShifterInUnits, tables.hi, tables.tau),
                     start.z - S::set(kShifterInUnits));
  } else {
    return scaled_mantissa<S, 1, kTwicePow2Hi>(start.xc, start.z, kBiasedShifter, tables.hi, tables.tau) *
           S::from_bits(exponent_field<S>(S::bits(start.z)));
  }
}

KELVANO_TARGET_END

#endif
