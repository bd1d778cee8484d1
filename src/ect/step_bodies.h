// The bodies of the loops of step_loops.h, written once over the vector layer; each target's
// file (step_loops.cpp, step_loops_avx2.cpp, step_loops_avx512.cpp) instantiates them. Only code
// for one target belongs here: no inline function of another header is called.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ect/step_loops.h"
#include "platform/simd.h"
#include "platform/vecmath.h"

namespace kelvano::simd {
inline namespace KELVANO_SIMD_NS {

// The smoothed step s = 1 / (exp(-(t - h) * scale) + 1), each operation rounded to float32 in
// this order. (-(t - h)) * scale is computed as (t - h) * (-scale): negation is exact and
// commutes with rounding, so the two agree bit for bit (up to the sign of a NaN). Nothing is
// clamped: a large positive exponent gives e = +inf and s = 0, a large negative one gives
// e + 1 == 1 and s = 1, and t == h gives exactly 0.5.
template <class S>
KELVANO_SIMD_INLINE typename S::F smoothed_step(typename S::F t, typename S::F h,
                                               typename S::F neg_scale) {
  const typename S::F one = S::set(1.0f);
  const typename S::F e = exp_for_step<S>((t - h) * neg_scale);
  return one / (e + one);
}

// The bump p = (1 - s) * s: the slope of the logistic function at scale * (t - h) without the
// factor scale; exactly 0.25 at s = 0.5 and exactly 0 wherever s saturates.
template <class S>
KELVANO_SIMD_INLINE typename S::F step_bump(typename S::F s) {
  return (S::set(1.0f) - s) * s;
}

// What a node adds to the transform for its step.
template <class S, StepTerm term>
KELVANO_SIMD_INLINE typename S::F step_term(typename S::F s) {
  if constexpr (term == StepTerm::step) {
    return s;
  } else {
    return step_bump<S>(s);
  }
}

// ds/dh = ((1 - s) * s) * (-scale), and for the bump dp/dh = that * (1 - (s + s)): zero (of
// either sign) wherever s saturates, and the bump's slope exactly zero at s = 0.5.
template <class S, SlopeTerm term>
KELVANO_SIMD_INLINE typename S::F slope_term(typename S::F s, typename S::F neg_scale) {
  const typename S::F slope = step_bump<S>(s) * neg_scale;
  if constexpr (term == SlopeTerm::step) {
    return slope;
  } else {
    return slope * (S::set(1.0f) - (s + s));
  }
}

// Per node, each block of directions stays in a register while the thresholds run past it.
template <class S, StepTerm term>
void node_steps(const NodeSteps& w) {
  using F = typename S::F;
  // Locals, so that the stores into the output cannot make the compiler reload them.
  const std::size_t nodes = w.nodes, thresholds = w.thresholds, dirs = w.dirs;
  const float* const lin = w.lin;
  const F neg_scale = S::set(-w.scale);
  for (std::size_t i = 0; i < nodes; ++i) {
    const float* h = w.nh + static_cast<std::ptrdiff_t>(i) * w.nh_row;
    float* out = w.out + static_cast<std::size_t>(w.slot[i]) * thresholds * dirs;
    for_each_block<S>(dirs, [&](std::size_t j, auto part) {
      const F hv = S::load(h + j, part);
      float* o = out + j;
      for (std::size_t k = 0; k < thresholds; ++k, o += dirs) {
        const F s = smoothed_step<S>(S::set(lin[k]), hv, neg_scale);
        S::store(o, S::load(o, part) + step_term<S, term>(s), part);
      }
    });
  }
}

template <class S, SlopeTerm term>
void node_slopes(const NodeSlopes& w) {
  using F = typename S::F;
  const std::size_t nodes = w.nodes, thresholds = w.thresholds, dirs = w.dirs;
  const std::ptrdiff_t g_row = w.g_row;
  const float* const lin = w.lin;
  const F neg_scale = S::set(-w.scale);
  for (std::size_t i = 0; i < nodes; ++i) {
    const float* h = w.nh + static_cast<std::ptrdiff_t>(i) * w.nh_row;
    const float* g = w.grad_output + static_cast<std::ptrdiff_t>(w.slot[i]) * w.g_block;
    float* grad = w.grad + i * dirs;
    for_each_block<S>(dirs, [&](std::size_t j, auto part) {
      const F hv = S::load(h + j, part);
      F acc = S::set(0.0f);
      const float* upstream = g + j;
      for (std::size_t k = 0; k < thresholds; ++k, upstream += g_row) {
        const F s = smoothed_step<S>(S::set(lin[k]), hv, neg_scale);
        acc = acc + slope_term<S, term>(s, neg_scale) * S::load(upstream, part);
      }
      S::store(grad + j, acc, part);
    });
  }
}

// One direction: the thresholds run along the vector, one node after another.
template <class S>
void direction_steps(const DirectionSteps& w) {
  using F = typename S::F;
  const F neg_scale = S::set(-w.scale);
  for (std::size_t i = 0; i < w.nodes; ++i) {
    const F h = S::set(w.h[i]);
    float* out = w.partial + static_cast<std::size_t>(w.slot[i]) * w.thresholds;
    for_each_block<S>(w.thresholds, [&](std::size_t k, auto part) {
      const F s = smoothed_step<S>(S::load(w.lin + k, part), h, neg_scale);
      S::store(out + k, S::load(out + k, part) + s, part);
    });
  }
}

// One direction: nodes run along the vector, each lane summing its own node's thresholds in
// ascending order. The upstream gradient of each lane's object is gathered, or loaded once for
// all lanes when the block's nodes share their object (as consecutive nodes usually do).
template <class S>
void direction_slopes(const DirectionSlopes& w) {
  using F = typename S::F;
  using I = typename S::I;
  const std::size_t nodes = w.nodes, thresholds = w.thresholds;
  const float* const lin = w.lin;
  const F neg_scale = S::set(-w.scale);
  for_each_block<S>(nodes, [&](std::size_t i, auto part) {
    std::int32_t rows[S::lanes] = {};  // lanes past the end read row 0, which exists
    bool shared = true;
    for (std::size_t l = 0; l < S::lanes && i + l < nodes; ++l) {
      rows[l] = static_cast<std::int32_t>(static_cast<std::size_t>(w.slot[i + l]) * thresholds);
      shared = shared && rows[l] == rows[0];
    }
    const F hv = S::load(w.h + i, part);
    const auto sum = [&](auto upstream) {
      F acc = S::set(0.0f);
      for (std::size_t k = 0; k < thresholds; ++k) {
        const F s = smoothed_step<S>(S::set(lin[k]), hv, neg_scale);
        acc = acc + slope_term<S, SlopeTerm::step>(s, neg_scale) * upstream(k);
      }
      S::store(w.grad + i, acc, part);
    };
    if (shared) {
      const float* g = w.g + rows[0];
      sum([&](std::size_t k) { return S::set(g[k]); });
    } else {
      const I row = S::load_int(rows, Full{});
      sum([&](std::size_t k) { return S::gather(w.g + k, row); });
    }
  });
}

// The loops of the target this file is compiled for.
template <class S>
constexpr StepLoops make_step_loops() {
  return {
      [](const NodeSteps& w) {
        w.term == StepTerm::step ? node_steps<S, StepTerm::step>(w) : node_steps<S, StepTerm::bump>(w);
      },
      [](const NodeSlopes& w) {
        w.term == SlopeTerm::step ? node_slopes<S, SlopeTerm::step>(w) : node_slopes<S, SlopeTerm::bump>(w);
      },
      direction_steps<S>,
      direction_slopes<S>,
  };
}

}  // namespace KELVANO_SIMD_NS
}  // namespace kelvano::simd
