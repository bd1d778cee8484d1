#include "simd_ops.h"

namespace simd_ops {

void apply_ops_avx512(const float* a, const float* b, const float* c, float* out, std::size_t n) {
  apply_ops<kelvano::simd::Avx512>(a, b, c, out, n);
}

}  // namespace simd_ops
