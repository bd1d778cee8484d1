#include "ect/cubical_rows.h"

#include <limits>

#include "simd/dispatch.h"

#define KELVANO_TARGET_BODY "ect/cubical_rows_body.h"
#include "simd/foreach_target.h"

namespace kelvano {

KELVANO_DEFINE_DISPATCH(CubicalRowKernels, cubical_row_kernels, cubical_row_kernels_entry)

ThresholdRule::ThresholdRule(const ExactGrid& grid) : grid_(grid) {
  const std::size_t n = grid.size();
  padded_.resize(n + 1);
  for (std::size_t k = 0; k < n; ++k) padded_[k] = std::bit_cast<std::int32_t>(grid.threshold(k));
  padded_[n] = std::bit_cast<std::int32_t>(std::numeric_limits<float>::infinity());
  // Buckets are whole floats up to 2^24; larger grids, and grids of one value, take ExactGrid's rule.
  if (n == 0 || n > (std::size_t{1} << 24)) return;
  origin_ = grid.threshold(0);
  if (n >= 2) scale_ = static_cast<float>(n - 1) / (grid.threshold(n - 1) - grid.threshold(0));
  last_bucket_ = static_cast<float>(n);
  regular_ = true;
  low_fraction_ = 1.0f;
  high_fraction_ = 0.0f;
  for (std::size_t k = 0; k < n && regular_; ++k) {
    regular_ = bucket(grid.threshold(k)) == static_cast<std::int32_t>(k);
    // Exact: q lies in [k, k + 1), and k < 2^24.
    const float fraction = ((grid.threshold(k) - origin_) * scale_ + 0.5f) - static_cast<float>(k);
    low_fraction_ = std::min(low_fraction_, fraction);
    high_fraction_ = std::max(high_fraction_, fraction);
  }
}

}  // namespace kelvano
