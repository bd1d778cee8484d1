/*
 * Exposes the AVX2 instantiation of apply_ops under a plain name.
 */
#include "simd_ops.h"

namespace simd_ops {

void apply_ops_avx2(const float* a, const float* b, const float* c, float* out, std::size_t n) {
  apply_ops<kelvano::simd::Avx2>(a, b, c, out, n);
}

}  // namespace simd_ops
