// Every operation of the vector layer (src/simd/simd.h) applied lane by lane to arrays, once
// per target (simd_ops_body.h), so that simd_ops.cpp can compare the targets with each other and
// with plain C++.
#pragma once

#include <cstddef>
#include <cstdint>


namespace simd_ops {

// The operations, in the order of their output rows. Float results are stored as they are,
// integer and mask results as the bits of a float.
enum Op {
  kAdd, kSub, kMul, kDiv, kNeg, kFma, kMin, kMax, kAtMost, kAtLeast,
  kLt, kLe, kGt, kGe, kEq, kNe, kSelect, kRound, kToInt, kToIntTowardZero, kToFloat,
  kIntAdd, kIntSub, kIntMul, kIntAnd, kIntOr, kIntXor, kShl, kShr, kShrLogical,
  kIntLt, kIntGt, kIntEq, kIntMin, kIntMax, kIntSelect, kLookup,
  kOpCount
};

inline const float kTable[8] = {0.5f, -1.0f, 2.0f, 3.5f, -0.0f, 1e30f, 7.0f, 1e-40f};

// The bounds of at_most and at_least (numbers other than +-0, as they require), both among the
// inputs, so that x equal to the bound is met.
inline constexpr float kUpperBound = 3.0f, kLowerBound = -7.25f;

// out[op * n + i] = op(a[i], b[i], c[i]) for n elements, tails through partial vectors.
using ApplyOps = void (*)(const float* a, const float* b, const float* c, float* out, std::size_t n);

// gathered[i] = table[index[i]] and scattered[index[i]] = values[i] for n elements, where index
// is a permutation of 0 .. n - 1; tails through partial vectors.
using GatherScatter = void (*)(const std::int32_t* table, const std::int32_t* index, const std::int32_t* values,
                               std::int32_t* gathered, std::int32_t* scattered, std::size_t n);

// One target's routines.
struct Routines {
  ApplyOps apply;
  GatherScatter gather_scatter;
};

}  // namespace simd_ops
