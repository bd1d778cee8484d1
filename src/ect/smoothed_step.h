// The smoothed step of every smoothed kernel, and its slope with respect to the height.
#pragma once

#include <cmath>

namespace kelvano {

// s = 1 / (exp(-(t - h) * scale) + 1), each operation rounded to float32 in exactly this order.
// Nothing is clamped: a large positive exponent gives e = +inf and s = 0, a large negative one
// gives e + 1 == 1 and s = 1, and t == h gives exactly 0.5.
inline float sigmoid_step(float t, float h, float scale) {
  const float d = t - h;
  const float x = (-d) * scale;
  const float e = std::exp(x);
  return 1.0f / (e + 1.0f);
}

// The bump p = (1 - s) * s: the slope of the logistic function at scale * (t - h), without the
// factor scale. Exactly 0.25 at s = 0.5 (t == h) and exactly 0 wherever s saturates.
inline float step_bump(float s) { return (1.0f - s) * s; }

// ds/dh = ((1 - s) * s) * (-scale), zero (of either sign) wherever s saturates.
inline float step_slope(float s, float scale) { return step_bump(s) * (-scale); }

// dp/dh = (((1 - s) * s) * (-scale)) * (1 - (s + s)): exactly zero at s = 0.5, where the bump
// peaks, and wherever s saturates.
inline float bump_slope(float s, float scale) { return step_slope(s, scale) * (1.0f - (s + s)); }

}  // namespace kelvano
