// The vector exponential over arrays, instantiated for every target by exp_arrays.cpp (see
// foreach_target.h; no include guard).
#include <cstddef>

#include "testing/exp_arrays.h"
#include "simd/simd_loops.h"
#include "simd/vecmath.h"

KELVANO_TARGET_BEGIN

template <class S>
void exp_array(const float* x, float* y, std::size_t n) {
  for_each_block<S>(n, [&](std::size_t j, auto part) { S::store(y + j, exp<S>(S::load(x + j, part)), part); });
}

inline constexpr ExpFloats exp_floats_entry = &exp_array<Vec>;

KELVANO_TARGET_END
