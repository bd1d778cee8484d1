// The routines of simd_ops.h, instantiated for every target by simd_ops.cpp (see
// src/simd/foreach_target.h; no include guard).
#include <cstddef>
#include <cstdint>

#include "simd/simd.h"
#include "simd/simd_loops.h"
#include "simd_ops.h"

KELVANO_TARGET_BEGIN

template <class S>
void apply_ops(const float* a, const float* b, const float* c, float* out, std::size_t n) {
  using namespace simd_ops;
  using F = typename S::F;
  using I = typename S::I;
  // Built once before the block loop, because every block's kLookup row indexes the same table.
  const auto table = S::table8(kTable);
  // Each call gets a block's start j and its part, which every load and store below takes so the
  // tail block stays inside the arrays.
  for_each_block<S>(n, [&](std::size_t j, auto part) {
    const F x = S::load(a + j, part), y = S::load(b + j, part), z = S::load(c + j, part);
    // The integer rows reuse the inputs' bit patterns, so one set of float arrays feeds both
    // families.
    const I xi = S::bits(x), yi = S::bits(y);
    const F one = S::set(1.0f), zero = S::set(0.0f);
    // Row op begins at out + op * n; with n = 10, kMul (2) writes from out[20 + j] onward.
    auto put = [&](int op, F v) { S::store(out + op * n + j, v, part); };
    auto put_int = [&](int op, I v) { put(op, S::from_bits(v)); };
    put(kAdd, x + y);
    put(kSub, x - y);
    put(kMul, x * y);
    put(kDiv, x / y);
    put(kNeg, -x);
    put(kFma, S::fma(x, y, z));
    put(kMin, S::min(x, y));
    put(kMax, S::max(x, y));
    put(kAtMost, S::at_most(S::set(kUpperBound), x));
    put(kAtLeast, S::at_least(S::set(kLowerBound), x));
    // Each mask becomes 1.0 or 0.0, so comparison rows compare as ordinary floats.
    put(kLt, S::select(x < y, one, zero));
    put(kLe, S::select(x <= y, one, zero));
    put(kGt, S::select(x > y, one, zero));
    put(kGe, S::select(x >= y, one, zero));
    put(kEq, S::select(x == y, one, zero));
    put(kNe, S::select(x != y, one, zero));
    // Lanes with z below zero take x; all others, including -0 and NaN, take y.
    put(kSelect, S::select(z < zero, x, y));
    put(kRound, S::round(x));
    put_int(kToInt, S::to_int(x));
    put_int(kToIntTowardZero, S::to_int_toward_zero(x));
    put(kToFloat, S::to_float(yi));
    put_int(kIntAdd, xi + yi);
    put_int(kIntSub, xi - yi);
    put_int(kIntMul, xi * yi);
    put_int(kIntAnd, xi & yi);
    put_int(kIntOr, xi | yi);
    put_int(kIntXor, xi ^ yi);
    put_int(kShl, S::template shl<3>(xi));
    put_int(kShr, S::template shr<3>(xi));
    put_int(kShrLogical, S::template shr_logical<3>(xi));
    put(kIntLt, S::select(xi < yi, one, zero));
    put(kIntGt, S::select(xi > yi, one, zero));
    put(kIntEq, S::select(xi == yi, one, zero));
    put_int(kIntMin, S::min(xi, yi));
    put_int(kIntMax, S::max(xi, yi));
    put_int(kIntSelect, S::select(z < zero, xi, yi));
    put(kLookup, S::lookup(table, xi));
  });
}

template <class S>
void gather_scatter(const std::int32_t* table, const std::int32_t* index, const std::int32_t* values,
                    std::int32_t* gathered, std::int32_t* scattered, std::size_t n) {
  // Integer arrays travel through the float load and store, with bits and from_bits switching
  // between the float and integer views.
  const auto ints = [](const std::int32_t* p) { return reinterpret_cast<const float*>(p); };
  for_each_block<S>(n, [&](std::size_t j, auto part) {
    const auto i = S::bits(S::load(ints(index + j), part));
    S::store(reinterpret_cast<float*>(gathered + j), S::from_bits(S::gather(table, i, part)), part);
    // Since index is a permutation, no two lanes write the same slot of scattered, so lane order
    // cannot matter.
    S::scatter(scattered, i, S::bits(S::load(ints(values + j), part)), part);
  });
}

// Pairs this target's two instantiations in the Routines table that simd_ops.cpp collects.
inline constexpr simd_ops::Routines simd_ops_entry{&apply_ops<Vec>, &gather_scatter<Vec>};

KELVANO_TARGET_END
