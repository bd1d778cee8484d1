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

template <class S>
void step_loop(const StepWork& w) {
  using F = typename S::F;
  const F scale = S::set(w.scale), one = S::set(1.0f);
  for (std::size_t i = 0; i < w.nodes; ++i) {
    const float* h = w.nh + i * w.dirs;
    for (std::size_t k = 0; k < w.thresholds; ++k) {
      const F t = S::set(w.lin[k]);
      float* o = w.out + k * w.dirs;
      simd::for_each_block<S>(w.dirs, [&](std::size_t j, auto part) {
        const F d = t - S::load(h + j, part);
        const F e = simd::exp<S>((-d) * scale);
        S::store(o + j, S::load(o + j, part) + one / (e + one), part);
      });
    }
  }
}

void step_loop_baseline(const StepWork& w);
void step_loop_avx2(const StepWork& w);
void step_loop_avx512(const StepWork& w);

}  // namespace kelvano::bench
