/*
 * Instantiates the array exponential with AVX2 vectors for exp_floats.
 */
#include "platform/exp_arrays.h"
#include "platform/vecmath.h"

namespace kelvano {

void exp_floats_avx2(const float* x, float* y, std::size_t n) { simd::exp_array<simd::Avx2>(x, y, n); }

}  // namespace kelvano
