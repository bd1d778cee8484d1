/*
 * Gives the AVX-512 instantiations of apply_ops and gather_scatter plain names matching the
 * ApplyOps and GatherScatter signatures.
 */
#include "simd_ops.h"

namespace simd_ops {

void apply_ops_avx512(const float* a, const float* b, const float* c, float* out, std::size_t n) {
  apply_ops<kelvano::simd::Avx512>(a, b, c, out, n);
}

void gather_scatter_avx512(const std::int32_t* table, const std::int32_t* index, const std::int32_t* values,
                           std::int32_t* gathered, std::int32_t* scattered, std::size_t n) {
  gather_scatter<kelvano::simd::Avx512>(table, index, values, gathered, scattered, n);
}

}  // namespace simd_ops
