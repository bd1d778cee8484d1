/*
 * Exposes the AVX-512 instances of the row counting, bucket coding and running-sum routines as
 * plain functions, each passing its arguments unchanged to the matching simd template.
 */
#include "ect/counts_body.h"

namespace kelvano {

void count_rows_avx512(const CountedRows& run, SmallBucketRule rule) { simd::count_rows<simd::Avx512>(run, rule); }

void bucket_codes_avx512(const float* h, std::size_t rows, std::size_t width, std::ptrdiff_t row_stride,
                         SmallBucketRule rule, std::uint32_t* code) {
  simd::bucket_codes<simd::Avx512>(h, rows, width, row_stride, rule, code);
}

void running_sums_avx512(float* cells, std::size_t rows, std::size_t width) {
  simd::running_sums<simd::Avx512>(cells, rows, width);
}

}  // namespace kelvano
