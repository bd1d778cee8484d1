// A thin vector layer for the kernels: a kernel body is written once as a template over a target
// type and instantiated for every target by simd/foreach_target.h; simd/dispatch.h picks
// one at run time. The types: Baseline (4 lanes, plain C++ on the compiler's vector types, for any
// CPU), Avx2 (8 lanes) and Avx512 (16 lanes) on x86-64, Neon (4 lanes) on aarch64.
//
// Every operation is one IEEE operation, or an exact one (bit moves, integer arithmetic), and
// means the same on every target, so a body gives the same bits whichever target runs it, on
// whichever architecture. Leftover elements go through the same body with a partial (masked)
// vector: see for_each_block in simd_loops.h.
//
// The functions of a type that needs instruction sets beyond the baseline of its architecture
// carry them as target attributes (compiler.h's target regions), not as flags of a file, so that
// no inline function of the standard library or of another header is ever compiled for a target
// that another caller then gets.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "core/compiler.h"
#include "simd/targets.h"

namespace kelvano::simd {

// Passed to loads and stores of a whole vector.
struct Full {};

// ---------------------------------------------------------------------------------------------
// Shared contract of the targets (S below is Baseline, Avx2, Avx512 or Neon):
//   S::lanes                       number of float lanes
//   S::F, S::I, S::M               float lanes, int32 lanes, comparison mask
//   S::Part, S::part(n)            the first n lanes (0 < n < lanes) for loads and stores of a tail
//   S::load(p, Full|Part)          unaligned load; lanes outside a Part read as +0 and are not touched
//   S::store(p, v, Full|Part)      unaligned store; lanes outside a Part are not written
//   S::set(x), S::set_int(i)       broadcast
//   F operators + - * / and unary - (sign flip: exact, also for 0, inf and NaN)
//   S::fma(a, b, c)                a * b + c with one rounding
//   S::fma_in_exp(a, b, c)         the same where an fma instruction exists; the baseline target
//                                  without one rounds a * b + c to double and then to float32,
//                                  which differs only where the double lies halfway between two
//                                  floats. vecmath.h's exponential uses it, and its exhaustive
//                                  checks (scripts/check_exp.py) show that no input meets such a
//                                  case there.
//   S::ExpChain (optional)         the lanes in which that exponential runs its chain of these
//                                  (see exp_detail::InFloats in vecmath.h): the baseline target
//                                  without an fma instruction keeps them in double
//   S::min(a, b), S::max(a, b)     a < b ? a : b and a > b ? a : b: b when either is NaN, so
//                                  min(bound, x) and max(bound, x) keep a NaN x
//   S::at_most(bound, x), S::at_least(bound, x)
//                                  min(bound, x) and max(bound, x) for a bound that is a number
//                                  other than +-0 (then one instruction on NEON too): a NaN x
//                                  comes back with its payload, possibly made quiet
//   F comparisons < <= > >= == !=  ordered (false for NaN) except != (true for NaN); give S::M
//   S::select(m, yes, no)          yes where m is set
//   S::round(v)                    nearest integer, ties to even, as a float
//   S::to_int(v), S::to_float(i)   float -> int32 rounding to nearest even, and back
//   S::to_int_toward_zero(v)       float -> int32 dropping the fraction; for both conversions NaN
//                                  and values beyond the int32 range give INT32_MIN (x86's rule)
//   S::bits(v), S::from_bits(i)    reinterpretation
//   I operators + - * & | ^        two's complement, wrapping (* keeps the low 32 bits)
//   S::shl<n>, S::shr<n>, S::shr_logical<n>   shifts by a constant (shr is arithmetic)
//   I comparisons < > ==           signed; give S::M
//   S::min(a, b), S::max(a, b)     also for I: signed
//   S::select(m, yes, no)          also for I
//   S::table8(p), S::lookup(t, i)  an 8-entry float table (loop invariant) and t[i & 7] per lane
//   S::load_int(p, Full|Part)      int32 lanes from memory, as S::load
//   S::has_scalef, S::scalef(v, b) (AVX-512 only) v * 2^floor(b), one rounding
//   S::mask_bits(m)                the lanes of a mask as bits, lane 0 lowest
//   S::lane_bits(Full|Part)        the same for the lanes a load or store touches
//   S::mask_of(Full|Part)          the lanes a load or store touches, as a mask
//   S::both(m, n)                  lanes set in both masks
//   S::reduce_min(v), reduce_max(v) the least and greatest lane (for vectors without NaN)
//   S::compress_indices(bits, first, out)
//                                  writes first + l for every set bit l of bits, in ascending
//                                  order, to out; returns how many. out must have room for
//                                  S::lanes entries: those past the count may be overwritten
//   S::gather(p, i, Full|Part)     p[i] per lane from an array of int32 (any memory may be read as
//                                  such); lanes outside a Part give 0 and read nothing
//   S::scatter(p, i, v, Full|Part) p[i] = v per lane; the indices of the active lanes must differ;
//                                  lanes outside a Part write nothing
// ---------------------------------------------------------------------------------------------

// An int32 that may alias memory of any type, for the element accesses of gather and scatter.
using AnyInt32 = std::int32_t KELVANO_MAY_ALIAS;

// The lanes of an S::F in double, for sums kept in double:
//   Wide<S>::of(v)                 the lanes of v, exactly (v must hold no subnormal: converting
//                                  one takes a microcode assist on Intel cores)
//   Wide<S>::of_floats(p)          the S::lanes floats at p, exactly (none subnormal either); x86
//                                  converts straight from memory, which saves a shuffle
//   Wide<S>::set(x)                broadcast
//   + - * /                        per lane, rounded once to double
//   Wide<S>::select(m, yes, no)    yes in the lanes set in the S::M mask m
//   Wide<S>::load(p, Full|Part), Wide<S>::store(p, w, Full|Part)
//                                  S::lanes doubles, as S::load and S::store do floats
// This version serves any target in plain loops; the targets with conversions of their own
// specialise it beside their type.
template <class S>
struct Wide {
  double v[S::lanes];

  static KELVANO_INLINE Wide of(typename S::F f) {
    float lanes[S::lanes];
    S::store(lanes, f, Full{});
    Wide w;
    for (std::size_t l = 0; l < S::lanes; ++l) w.v[l] = lanes[l];
    return w;
  }
  static KELVANO_INLINE Wide of_floats(const float* p) {
    Wide w;
    for (std::size_t l = 0; l < S::lanes; ++l) w.v[l] = p[l];
    return w;
  }
  static KELVANO_INLINE Wide set(double x) {
    Wide w;
    for (double& d : w.v) d = x;
    return w;
  }
  friend KELVANO_INLINE Wide operator+(Wide a, Wide b) { return apply(a, b, [](double x, double y) { return x + y; }); }
  friend KELVANO_INLINE Wide operator-(Wide a, Wide b) { return apply(a, b, [](double x, double y) { return x - y; }); }
  friend KELVANO_INLINE Wide operator*(Wide a, Wide b) { return apply(a, b, [](double x, double y) { return x * y; }); }
  friend KELVANO_INLINE Wide operator/(Wide a, Wide b) { return apply(a, b, [](double x, double y) { return x / y; }); }
  static KELVANO_INLINE Wide select(typename S::M m, Wide yes, Wide no) {
    const std::uint32_t set = S::mask_bits(m);
    for (std::size_t l = 0; l < S::lanes; ++l) no.v[l] = (set >> l & 1u) != 0 ? yes.v[l] : no.v[l];
    return no;
  }
  template <class Which>
  static KELVANO_INLINE Wide load(const double* p, Which which) {
    const std::uint32_t active = S::lane_bits(which);
    Wide w;
    for (std::size_t l = 0; l < S::lanes; ++l) w.v[l] = (active >> l & 1u) != 0 ? p[l] : 0.0;
    return w;
  }
  template <class Which>
  static KELVANO_INLINE void store(double* p, Wide w, Which which) {
    const std::uint32_t active = S::lane_bits(which);
    for (std::size_t l = 0; l < S::lanes; ++l) {
      if ((active >> l & 1u) != 0) p[l] = w.v[l];
    }
  }

 private:
  template <class Op>
  static KELVANO_INLINE Wide apply(Wide a, Wide b, Op op) {
    for (std::size_t l = 0; l < S::lanes; ++l) a.v[l] = op(a.v[l], b.v[l]);
    return a;
  }
};

}  // namespace kelvano::simd

#include "simd/simd_baseline.h"
#if KELVANO_ARCH_X86_64
#include "simd/simd_x86.h"
#elif KELVANO_ARCH_AARCH64
#include "simd/simd_neon.h"
#endif
