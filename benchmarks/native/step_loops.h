// The loops timed by exp_bench, written once over the vector layer and instantiated per target.
#pragma once

#include <cstddef>

#include "platform/vecmath.h"

namespace kelvano::bench {

// The shape of the forward kernels' inner loops: for each node and threshold, along the D
// directions, out[k][j] += 1 / (exp(-(t - h[j]) * scale) + 1), every operation in this order.
struct StepWork {
  const float* nh;   // nodes x dirs
  const float* lin;  // thresholds
  float* out;        // thresholds x dirs
  std::size_t nodes, thresholds, dirs;
  float scale;
};

// Per node, each block of directions stays in a register while the thresholds run past it, so
// the exponential's constants stay loaded for the whole threshold loop. Every cell still gets
// its nodes in ascending order.
template <class S>
void step_loop(const StepWork& w) {
  using F = typename S::F;
  const F scale = S::set(w.scale), one = S::set(1.0f);
  for (std::size_t i = 0; i < w.nodes; ++i) {
    const float* h = w.nh + i * w.dirs;
    simd::for_each_block<S>(w.dirs, [&](std::size_t j, auto part) {
      const F hv = S::load(h + j, part);
      float* o = w.out + j;
      for (std::size_t k = 0; k < w.thresholds; ++k, o += w.dirs) {
        const F d = S::set(w.lin[k]) - hv;
        const F e = simd::exp<S>((-d) * scale);
        S::store(o, S::load(o, part) + one / (e + one), part);
      }
    });
  }
}

void step_loop_baseline(const StepWork& w);
void step_loop_avx2(const StepWork& w);
void step_loop_avx512(const StepWork& w);

}  // namespace kelvano::bench
