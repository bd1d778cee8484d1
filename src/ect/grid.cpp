#include "ect/grid.h"

namespace kelvano {

NdArray<float> threshold_grid(float radius, std::uint64_t resolution) {
  auto lin = NdArray<float>::uninitialized({resolution});
  if (resolution == 0) return lin;
  if (resolution == 1) {
    lin(0) = 0.0f;
    return lin;
  }
  const float width = radius + radius;
  const float den = static_cast<float>(static_cast<std::int64_t>(resolution)) + -1.0f;
  float* out = lin.data();
  for (std::uint64_t k = 0; k < resolution; ++k) {
    // Multiply, then divide, then subtract: lin[0] is exactly -radius, and the last value may
    // sit one unit in the last place below radius.
    out[k] = (static_cast<float>(k) * width) / den - radius;
  }
  return lin;
}

}  // namespace kelvano
