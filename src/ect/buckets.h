// The bucket rule of the hard-threshold counts, shared by every counting path (the kernels, their
// vector bodies and their parallel twins) so that all place a height in the same cell, and the
// largest count a float32 cell holds exactly.
#pragma once

#include <cstdint>
#include <limits>

namespace kelvano {

// A cell of float32 additions of 1.0 holds min(c, 2^24) after c additions: every whole number up
// to 2^24 is a float, and 2^24 + 1 is a tie that rounds back to the even 2^24.
inline constexpr std::uint32_t kExactCount = std::uint32_t{1} << 24;

// The factor of the rule below, computed once per call.
inline float bucket_factor(std::uint64_t resolution) {
  return static_cast<float>(resolution) * 0.5f;  // the halving is exact
}

// floor((h + 1) * R / 2) in float32, clamped to 0 .. R - 1. The float-to-integer conversion
// saturates instead of being undefined: NaN and negative values give 0, values of 2^64 and more
// (+inf included) the largest count. Needs resolution >= 1.
inline std::uint64_t bucket(float h, float factor, std::uint64_t resolution) {
  const float x = (h + 1.0f) * factor;
  std::uint64_t b;
  if (!(x >= 0.0f)) {
    b = 0;
  } else if (x >= 0x1p64f) {
    b = std::numeric_limits<std::uint64_t>::max();
  } else {
    b = static_cast<std::uint64_t>(x);
  }
  return b < resolution - 1 ? b : resolution - 1;
}

}  // namespace kelvano
