// The column normalisation rule shared by normalize_directions and the seeded directions.
#pragma once

#include <cmath>
#include <cstddef>

#include "core/ndarray.h"

namespace kelvano {

// Scales column j of a direction set to unit length. The sum of squares runs in float32 from
// row 0 downward; a column whose norm is not above 1e-10 (a zero or tiny column, or one holding
// NaN, for which the comparison is false) is left as it is.
inline void normalize_column(NdArray<float>& v, std::size_t j) {
  const std::size_t rows = v.extent(0);
  float sum = 0.0f;
  for (std::size_t i = 0; i < rows; ++i) sum = sum + v(i, j) * v(i, j);
  const float norm = std::sqrt(sum);
  if (!(norm > 1e-10f)) return;
  for (std::size_t i = 0; i < rows; ++i) v(i, j) = v(i, j) / norm;
}

}  // namespace kelvano
