// Rounding a double to float32 where C++ leaves the conversion undefined: beyond FLT_MAX.
#pragma once

#include <cmath>

namespace kelvano {

// `value` rounded to the nearest float32, ties to even, as IEEE conversion has it. Beyond
// FLT_MAX it is spelt out: from half a unit above FLT_MAX on the result is infinity (FLT_MAX's
// last bit being odd, the tie goes up), below that FLT_MAX.
inline float round_to_float(double value) {
  const double magnitude = std::fabs(value);
  if (magnitude > 0x1.fffffep127 && magnitude <= INFINITY) {
    const float big = magnitude >= 0x1.ffffffp127 ? INFINITY : 0x1.fffffep127f;
    return std::signbit(value) ? -big : big;
  }
  return static_cast<float>(value);
}

}  // namespace kelvano
