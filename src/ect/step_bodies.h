// The bodies of the loops of step_loops.h, written once over the vector layer and instantiated
// for every target by step_loops.cpp (see platform/foreach_target.h; no include guard).

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "ect/step_loops.h"
#include "platform/round_to_float.h"
#include "platform/simd.h"
#include "platform/vecmath.h"

KELVANO_TARGET_BEGIN

// Exponents at or below this give a step of exactly 1, at or above kSaturatesToZero exactly 0
// (see vecmath.h's exp_for_step), and only above kMayBeTiny can the step be subnormal.
inline constexpr float kSaturatesToOne = -17.0f;
inline constexpr float kSaturatesToZero = 89.0f;
inline constexpr float kMayBeTiny = 87.0f;

// The smoothed step s = 1 / (exp(-(t - h) * scale) + 1), each operation rounded to float32 in
// this order. (-(t - h)) * scale is computed as (t - h) * (-scale): negation is exact and
// commutes with rounding, so the two agree bit for bit (up to the sign of a NaN). Nothing is
// clamped: a large positive exponent gives e = +inf and s = 0, a large negative one gives
// e + 1 == 1 and s = 1, and t == h gives exactly 0.5.
template <class S>
KELVANO_INLINE typename S::F smoothed_step(typename S::F t, typename S::F h,
                                               typename S::F neg_scale) {
  const typename S::F one = S::set(1.0f);
  const typename S::F e = exp_for_step<S>((t - h) * neg_scale);
  return one / (e + one);
}

// The bump p = (1 - s) * s: the slope of the logistic function at scale * (t - h) without the
// factor scale; exactly 0.25 at s = 0.5 and exactly 0 wherever s saturates.
template <class S>
KELVANO_INLINE typename S::F step_bump(typename S::F s) {
  return (S::set(1.0f) - s) * s;
}

// What a node adds to the transform for its step.
template <class S, StepTerm term>
KELVANO_INLINE typename S::F step_term(typename S::F s) {
  if constexpr (term == StepTerm::step) {
    return s;
  } else {
    return step_bump<S>(s);
  }
}

// ds/dh = ((1 - s) * s) * (-scale), and for the bump dp/dh = that * (1 - (s + s)): zero (of
// either sign) wherever s saturates, and the bump's slope exactly zero at s = 0.5.
template <class S, SlopeTerm term>
KELVANO_INLINE typename S::F slope_term(typename S::F s, typename S::F neg_scale) {
  const typename S::F slope = step_bump<S>(s) * neg_scale;
  if constexpr (term == SlopeTerm::step) {
    return slope;
  } else {
    return slope * (S::set(1.0f) - (s + s));
  }
}

// ---- Steps below the normal range, without assists (see step_loops.h) ----

namespace tiny {

// A float32 as a double, exactly, without converting a subnormal (which takes an assist too).
inline double widen(float f) {
  const auto bits = std::bit_cast<std::uint32_t>(f);
  if ((bits & 0x7f800000u) != 0) return static_cast<double>(f);
  const double magnitude = static_cast<double>(bits & 0x007fffffu) * 0x1p-149;
  return (bits >> 31) != 0 ? -magnitude : magnitude;
}

// y rounded once to the nearest float32, ties to even, subnormal results included, computed
// without any float32 instruction producing a subnormal.
inline float narrow(double y) {
  const double magnitude = std::fabs(y);
  if (!(magnitude < 0x1p-126)) return round_to_float(y);
  const auto units = static_cast<std::uint32_t>(std::nearbyint(magnitude * 0x1p149));
  return std::bit_cast<float>(units | (std::signbit(y) ? 0x80000000u : 0u));
}

// a * b rounded once to float32: the product of two floats is exact in double.
inline float mul(float a, float b) { return narrow(widen(a) * widen(b)); }

// 1 / a for a >= 2^126: the double quotient is rounded twice, but a float quotient 1 / a is
// never within 2^-47 (relative) of a point halfway between two floats of the subnormal grid,
// farther than the double's rounding can move it, so the result is the float32 quotient.
inline float reciprocal(float a) { return narrow(1.0 / static_cast<double>(a)); }

// The backward term for a subnormal (or zero) step s, operation by operation as the vector
// arithmetic does it. 1 - s and s + s are additions, which never take an assist.
template <SlopeTerm term>
float slope_times(float s, float neg_scale, float upstream) {
  float slope = mul(mul(1.0f - s, s), neg_scale);
  if constexpr (term == SlopeTerm::bump) slope = mul(slope, 1.0f - (s + s));
  return mul(slope, upstream);
}

}  // namespace tiny

// A step whose lanes may be subnormal: those lanes (where e + 1 is at least 2^126 but finite)
// are divided in double, the others as usual.
template <class S>
struct CarefulStep {
  typename S::F s;
  typename S::M tiny;
  std::uint32_t tiny_lanes;
};

template <class S>
[[gnu::noinline, gnu::cold]] typename S::F tiny_steps(typename S::F a, typename S::F s,
                                                      std::uint32_t lanes) {
  float av[S::lanes], sv[S::lanes];
  S::store(av, a, Full{});
  S::store(sv, s, Full{});
  for (; lanes != 0; lanes &= lanes - 1) {
    const int l = std::countr_zero(lanes);
    sv[l] = tiny::reciprocal(av[l]);
  }
  return S::load(sv, Full{});
}

template <class S>
KELVANO_INLINE CarefulStep<S> careful_step(typename S::F t, typename S::F h,
                                                typename S::F neg_scale) {
  using F = typename S::F;
  const F one = S::set(1.0f);
  const F a = exp_for_step<S>((t - h) * neg_scale) + one;
  const auto tiny = S::both(a >= S::set(0x1p126f), a < S::set(INFINITY));
  const std::uint32_t lanes = S::mask_bits(tiny);
  if (lanes == 0) return {one / a, tiny, 0};
  return {tiny_steps<S>(a, one / S::select(tiny, one, a), lanes), tiny, lanes};
}

// step_term of a careful step: the bump of a subnormal s is s itself ((1 - s) rounds to 1).
template <class S, StepTerm term>
KELVANO_INLINE typename S::F careful_step_term(const CarefulStep<S>& c) {
  if constexpr (term == StepTerm::step) {
    return c.s;
  } else {
    if (c.tiny_lanes == 0) return step_bump<S>(c.s);
    return S::select(c.tiny, c.s, step_bump<S>(S::select(c.tiny, S::set(0.5f), c.s)));
  }
}

template <class S, SlopeTerm term>
[[gnu::noinline, gnu::cold]] typename S::F tiny_slope_terms(const CarefulStep<S>& c,
                                                            typename S::F neg_scale,
                                                            typename S::F upstream) {
  // The vector arithmetic for the ordinary lanes (the tiny ones replaced by 0.5), then the
  // tiny lanes one by one.
  const typename S::F ordinary = slope_term<S, term>(S::select(c.tiny, S::set(0.5f), c.s), neg_scale) * upstream;
  float sv[S::lanes], gv[S::lanes], out[S::lanes];
  S::store(sv, c.s, Full{});
  S::store(gv, upstream, Full{});
  S::store(out, ordinary, Full{});
  float ns[S::lanes];
  S::store(ns, neg_scale, Full{});
  for (std::uint32_t lanes = c.tiny_lanes; lanes != 0; lanes &= lanes - 1) {
    const int l = std::countr_zero(lanes);
    out[l] = tiny::slope_times<term>(sv[l], ns[l], gv[l]);
  }
  return S::load(out, Full{});
}

// slope_term(s) * upstream for a careful step.
template <class S, SlopeTerm term>
KELVANO_INLINE typename S::F careful_slope_times(const CarefulStep<S>& c, typename S::F neg_scale,
                                                      typename S::F upstream) {
  if (c.tiny_lanes == 0) return slope_term<S, term>(c.s, neg_scale) * upstream;
  return tiny_slope_terms<S, term>(c, neg_scale, upstream);
}

// Lanes of heights hv whose exponents over the thresholds [t_min, t_max] may reach the tiny
// range (or cannot be bounded, NaN being involved).
template <class S>
KELVANO_INLINE std::uint32_t may_be_tiny(typename S::F hv, float t_min, float t_max,
                                              typename S::F neg_scale) {
  const typename S::F x1 = (S::set(t_min) - hv) * neg_scale, x2 = (S::set(t_max) - hv) * neg_scale;
  const typename S::F bound = S::set(kMayBeTiny);
  return ~(S::mask_bits(x1 <= bound) & S::mask_bits(x2 <= bound));
}

// ---- Adding a row of float32 terms to its double sums ----

// Plain loops, which the compiler vectorises for the target of this namespace: the vector layer
// needs no conversion to double. Each float32 term is exact in double.
inline void add_terms(double* row, const float* terms, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) row[k] += terms[k];
}

// The same where the terms marked in `tiny` (bit k for terms[k]) may be subnormal: those are
// widened without a conversion (which would take an assist) and left as zeros for the others.
[[gnu::noinline, gnu::cold]] inline void add_tiny_terms(double* row, float* terms, std::size_t n,
                                                        std::uint32_t tiny) {
  for (; tiny != 0; tiny &= tiny - 1) {
    const int k = std::countr_zero(tiny);
    row[k] += tiny::widen(terms[k]);
    terms[k] = 0.0f;
  }
  add_terms(row, terms, n);
}

inline void add_ones(double* row, std::size_t n) {
  for (std::size_t k = 0; k < n; ++k) row[k] += 1.0;
}

// ---- The loops ----

// Per node and block of thresholds: the directions are sorted into those whose steps need
// computing (with care where they may be subnormal), those whose steps are all 1 and those whose
// steps are all 0, a vector of directions at a time; then the first kinds run the thresholds of
// the block along the vector (into w.steps, then added to the double sums) and the second adds 1.
// Each (direction, threshold) cell of a node is touched once, so the order within a node does not
// matter; the nodes stay in ascending order. A node none of whose steps can saturate or be
// subnormal (judged from the corners of its height and threshold ranges) skips the sorting.
template <class S, StepTerm term>
void node_steps(const NodeSteps& w) {
  using F = typename S::F;
  // Locals, so that the stores into the sums cannot make the compiler reload them.
  const std::size_t nodes = w.nodes, thresholds = w.thresholds, dirs = w.dirs;
  const float* const lin = w.lin;
  const ThresholdBounds bounds = w.bounds;
  const float scalar_neg_scale = -w.scale;
  const F neg_scale = S::set(scalar_neg_scale);
  std::int32_t* const computed = w.work;
  std::int32_t* const careful = w.work + dirs;
  std::int32_t* const saturated = w.work + 2 * dirs;
  float* const steps = w.steps;
  for (std::size_t i = 0; i < nodes; ++i) {
    const float* h = w.nh + static_cast<std::ptrdiff_t>(i) * w.nh_row;
    double* sums = w.sums + static_cast<std::size_t>(w.slot[i]) * dirs * thresholds;
    // The terms of direction j over the thresholds k0 .. k0 + width - 1, into `into`.
    const auto compute_steps = [&](std::size_t j, std::size_t k0, std::size_t width, float* into) {
      const F hv = S::set(h[j]);
      for_each_block<S>(width, [&](std::size_t k, auto part) {
        const F s = smoothed_step<S>(S::load(lin + k0 + k, part), hv, neg_scale);
        S::store(into + k, step_term<S, term>(s), part);
      });
    };
    // Adds the terms of direction j over a block (width <= kThresholdBlock) whose steps may be
    // subnormal: only the tiny lanes' terms can be.
    const auto add_careful_steps = [&](std::size_t j, std::size_t k0, std::size_t width) {
      const F hv = S::set(h[j]);
      std::uint32_t tiny = 0;
      for_each_block<S>(width, [&](std::size_t k, auto part) {
        const auto c = careful_step<S>(S::load(lin + k0 + k, part), hv, neg_scale);
        tiny |= (c.tiny_lanes & S::lane_bits(part)) << k;
        S::store(steps + k, careful_step_term<S, term>(c), part);
      });
      double* row = sums + j * thresholds + k0;
      tiny == 0 ? add_terms(row, steps, width) : add_tiny_terms(row, steps, width, tiny);
    };

    F low = S::set(INFINITY), high = S::set(-INFINITY);
    bool has_nan = false;
    for_each_block<S>(dirs, [&](std::size_t j, auto part) {
      const F hv = S::load(h + j, part);
      has_nan = has_nan || S::mask_bits(hv != hv) != 0;
      low = S::select(S::mask_of(part), S::min(low, hv), low);
      high = S::select(S::mask_of(part), S::max(high, hv), high);
    });
    const float h_min = S::reduce_min(low), h_max = S::reduce_max(high);
    const float corners[4] = {(bounds.min - h_min) * scalar_neg_scale, (bounds.min - h_max) * scalar_neg_scale,
                              (bounds.max - h_min) * scalar_neg_scale, (bounds.max - h_max) * scalar_neg_scale};
    bool plain = !has_nan;
    for (float x : corners) plain = plain && x > kSaturatesToOne && x <= kMayBeTiny;
    if (plain) {
      for (std::size_t j = 0; j < dirs; ++j) {
        compute_steps(j, 0, thresholds, steps);
        add_terms(sums + j * thresholds, steps, thresholds);
      }
      continue;
    }

    for (std::size_t k0 = 0, block = 0; k0 < thresholds; k0 += kThresholdBlock, ++block) {
      const std::size_t width = thresholds - k0 < kThresholdBlock ? thresholds - k0 : kThresholdBlock;
      const float t_min = bounds.block_min[block], t_max = bounds.block_max[block];
      std::size_t n_computed = 0, n_careful = 0, n_saturated = 0;
      for_each_block<S>(dirs, [&](std::size_t j, auto part) {
        const F hv = S::load(h + j, part);
        const F x_min = (S::set(t_min) - hv) * neg_scale, x_max = (S::set(t_max) - hv) * neg_scale;
        const F to_one = S::set(kSaturatesToOne), to_zero = S::set(kSaturatesToZero);
        const std::uint32_t ones = S::mask_bits(x_min <= to_one) & S::mask_bits(x_max <= to_one);
        const std::uint32_t zeros = S::mask_bits(x_min >= to_zero) & S::mask_bits(x_max >= to_zero);
        const std::uint32_t lanes = S::lane_bits(part) & ~(ones | zeros);
        const std::uint32_t tiny = lanes & may_be_tiny<S>(hv, t_min, t_max, neg_scale);
        const auto first = static_cast<std::int32_t>(j);
        n_computed += S::compress_indices(lanes & ~tiny, first, computed + n_computed);
        n_careful += S::compress_indices(tiny, first, careful + n_careful);
        n_saturated += S::compress_indices(S::lane_bits(part) & ones, first, saturated + n_saturated);
      });
      // All the block's terms first, then all their additions: a row's addition waits for its
      // terms, and kept apart from the others, the exponentials of many rows overlap.
      for (std::size_t c = 0; c < n_computed; ++c) {
        compute_steps(static_cast<std::size_t>(computed[c]), k0, width, steps + c * width);
      }
      for (std::size_t c = 0; c < n_computed; ++c) {
        add_terms(sums + static_cast<std::size_t>(computed[c]) * thresholds + k0, steps + c * width, width);
      }
      for (std::size_t c = 0; c < n_careful; ++c) add_careful_steps(static_cast<std::size_t>(careful[c]), k0, width);
      if constexpr (term == StepTerm::step) {
        for (std::size_t c = 0; c < n_saturated; ++c) {
          add_ones(sums + static_cast<std::size_t>(saturated[c]) * thresholds + k0, width);
        }
      }
    }
  }
}

// Per node, each block of directions stays in a register while the thresholds run past it.
template <class S, SlopeTerm term>
void node_slopes(const NodeSlopes& w) {
  using F = typename S::F;
  const std::size_t nodes = w.nodes, thresholds = w.thresholds, dirs = w.dirs;
  const std::ptrdiff_t g_row = w.g_row;
  const float* const lin = w.lin;
  const float t_min = w.bounds.min, t_max = w.bounds.max;
  const F neg_scale = S::set(-w.scale);
  for (std::size_t i = 0; i < nodes; ++i) {
    const float* h = w.nh + static_cast<std::ptrdiff_t>(i) * w.nh_row;
    const float* g = w.grad_output + static_cast<std::ptrdiff_t>(w.slot[i]) * w.g_block;
    float* grad = w.grad + i * dirs;
    for_each_block<S>(dirs, [&](std::size_t j, auto part) {
      const F hv = S::load(h + j, part);
      F acc = S::set(0.0f);
      const float* upstream = g + j;
      if ((may_be_tiny<S>(hv, t_min, t_max, neg_scale) & S::lane_bits(part)) == 0) {
        for (std::size_t k = 0; k < thresholds; ++k, upstream += g_row) {
          const F s = smoothed_step<S>(S::set(lin[k]), hv, neg_scale);
          acc = acc + slope_term<S, term>(s, neg_scale) * S::load(upstream, part);
        }
      } else {
        for (std::size_t k = 0; k < thresholds; ++k, upstream += g_row) {
          const auto c = careful_step<S>(S::set(lin[k]), hv, neg_scale);
          acc = acc + careful_slope_times<S, term>(c, neg_scale, S::load(upstream, part));
        }
      }
      S::store(grad + j, acc, part);
    });
  }
}

// The loops of target S.
template <class S>
constexpr StepLoops make_step_loops() {
  return {
      [](const NodeSteps& w) {
        w.term == StepTerm::step ? node_steps<S, StepTerm::step>(w) : node_steps<S, StepTerm::bump>(w);
      },
      [](const NodeSlopes& w) {
        w.term == SlopeTerm::step ? node_slopes<S, SlopeTerm::step>(w) : node_slopes<S, SlopeTerm::bump>(w);
      },
  };
}

// The entry of this target.
inline constexpr StepLoops step_loops_entry = make_step_loops<Vec>();

KELVANO_TARGET_END
