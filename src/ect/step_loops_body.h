// The bodies of the loops of step_loops.h, written once over the vector layer and instantiated
// for every target by step_loops.cpp (see simd/foreach_target.h; no include guard).

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>

#include "core/cancel.h"
#include "ect/step_loops.h"
#include "core/integers.h"
#include "core/round_to_float.h"
#include "simd/simd.h"
#include "simd/vecmath.h"

KELVANO_TARGET_BEGIN

// Exponents at or below this give a step of exactly 1, at or above kSaturatesToZero exactly 0
// (see vecmath.h's exp_for_step), and only above kMayBeTiny can the step be subnormal (e + 1
// reaches 2^126 from x = 87.34 on).
inline constexpr float kSaturatesToOne = kStepIsOne;
inline constexpr float kSaturatesToZero = kStepIsZero;
inline constexpr float kMayBeTiny = 87.0f;
static_assert(kSaturatesToOne < kMayBeTiny && kMayBeTiny < kSaturatesToZero);
// From this divisor e + 1 on, the step 1 / (e + 1) is subnormal (or the least normal float).
inline constexpr float kTinyDivisor = 0x1p126f;

// The smoothed step s = 1 / (exp(-(t - h) * scale) + 1), each operation rounded to float32 in
// this order, where every lane's exponent is at most kMayBeTiny (so that exp_for_step needs no
// clamp from above; the careful variants below take the others). (-(t - h)) * scale is computed
// as (t - h) * (-scale): negation is exact and commutes with rounding, so the two agree bit for
// bit (up to the sign of a NaN). Nothing else is clamped: a large negative exponent gives
// e + 1 == 1 and s = 1, and t == h gives exactly 0.5.
// It comes in three stages, which pipelined_steps runs on different elements side by side: the
// exponent, clamped and reduced (plain_step_start, or careful_step_start for exponents that may
// exceed kMayBeTiny); the divisor e + 1 (step_divisor); the quotient 1 / (e + 1).
template <class S>
KELVANO_INLINE StepExpStart<S> plain_step_start(typename S::F t, typename S::F h, typename S::F neg_scale) {
  return exp_for_step_start<S, true>((t - h) * neg_scale);
}

template <class S>
KELVANO_INLINE StepExpStart<S> careful_step_start(typename S::F t, typename S::F h, typename S::F neg_scale) {
  return exp_for_step_start<S>((t - h) * neg_scale);
}

template <class S>
KELVANO_INLINE typename S::F step_divisor(StepExpStart<S> start, const StepExpTables<S>& tables) {
  return exp_for_step_finish<S>(start, tables) + S::set(1.0f);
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

// The same quotient as a double, for a >= 2^126, without a float32 subnormal: 1 / a rounded to
// double and then to a multiple of 2^-149 (the subnormal float grid): adding and removing
// 1.5 * 2^-97, whose last bit is worth 2^-149, rounds so, ties to even.
inline double wide_reciprocal(float a) {
  const double grid = 0x1.8p-97;
  return (1.0 / static_cast<double>(a) + grid) - grid;
}

// The backward term for a subnormal (or zero) step s, operation by operation as the vector
// arithmetic does it. 1 - s and s + s are additions, which never take an assist.
template <SlopeTerm term>
float slope_times(float s, float neg_scale, float upstream) {
  float slope = mul(mul(1.0f - s, s), neg_scale);
  if constexpr (term == SlopeTerm::bump) slope = mul(slope, 1.0f - (s + s));
  return mul(slope, upstream);
}

}  // namespace tiny

// The lanes of divisors a = e + 1 whose step 1 / a is subnormal: a >= kTinyDivisor, finite.
template <class S>
KELVANO_INLINE typename S::M tiny_divisors(typename S::F a) {
  return S::both(a >= S::set(kTinyDivisor), a < S::set(INFINITY));
}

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

// The step 1 / a of the divisors a = e + 1, as a CarefulStep.
template <class S>
KELVANO_INLINE CarefulStep<S> careful_quotient(typename S::F a) {
  using F = typename S::F;
  const F one = S::set(1.0f);
  const auto tiny = tiny_divisors<S>(a);
  const std::uint32_t lanes = S::mask_bits(tiny);
  if (lanes == 0) return {one / a, tiny, 0};
  return {tiny_steps<S>(a, one / S::select(tiny, one, a), lanes), tiny, lanes};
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

template <class S>
[[gnu::noinline, gnu::cold]] typename S::F tiny_value_terms(const CarefulStep<S>& c, typename S::F upstream) {
  const typename S::F ordinary = S::select(c.tiny, S::set(0.5f), c.s) * upstream;
  float sv[S::lanes], gv[S::lanes], out[S::lanes];
  S::store(sv, c.s, Full{});
  S::store(gv, upstream, Full{});
  S::store(out, ordinary, Full{});
  for (std::uint32_t lanes = c.tiny_lanes; lanes != 0; lanes &= lanes - 1) {
    const int l = std::countr_zero(lanes);
    out[l] = tiny::mul(sv[l], gv[l]);
  }
  return S::load(out, Full{});
}

// s * upstream for a careful step.
template <class S>
KELVANO_INLINE typename S::F careful_value_times(const CarefulStep<S>& c, typename S::F upstream) {
  if (c.tiny_lanes == 0) return c.s * upstream;
  return tiny_value_terms<S>(c, upstream);
}

// The steps of elements 0 .. count - 1, N vectors each, as a pipeline. A step is one long chain
// of dependent operations (the exponential, then the quotient), and the core overlaps only as
// many of them as its scheduler holds; so each pass takes the quotient of element e, the divisor
// of e + 1 and the start of e + 2, three short chains whose inputs are ready.
// start(e, started) writes element e's step start; divide(e, divisors) takes its divisors and
// makes the quotients.
template <class S, std::size_t N, class Start, class Divide>
KELVANO_INLINE void pipelined_steps(std::size_t count, const StepExpTables<S>& tables, Start&& start,
                                    Divide&& divide) {
  if (count == 0) return;
  StepExpStart<S> started[N];
  typename S::F divisors[N];
  // Past the end the last element is started again; its divisor is never used.
  const auto start_within = [&](std::size_t e) { start(e < count ? e : count - 1, started); };
  const auto take_divisors = [&] {
    for (std::size_t v = 0; v < N; ++v) divisors[v] = step_divisor<S>(started[v], tables);
  };
  start_within(0);
  take_divisors();
  start_within(1);
  for (std::size_t e = 0; e < count; ++e) {
    divide(e, divisors);
    take_divisors();
    start_within(e + 2);
  }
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

// ---- The forward terms ----

// How many directions' sums the forward loop keeps in registers at once: their additions, each
// waiting for the one before in its cell, then overlap.
template <class S>
inline constexpr std::size_t kDirGroup = 4 * S::lanes >= kThresholdBlock ? 4 * S::lanes / kThresholdBlock : 1;

// The terms of a chunk of nodes over one block of thresholds, for G directions, in three parts
// that the sums take one after the other (see add_term_rows):
//  - rows: the float32 terms of the nodes listed in `added`, in node order. They stay float32
//    until they are added: converting from memory costs no shuffle on x86, and a float32 row is
//    half the stores and loads of a double one.
//  - ones: how many nodes have steps of exactly 1 over the whole block (each adds 1 to every cell).
//  - tiny: the subnormal terms (see step_loops.h) in double, with their rows and thresholds, in
//    node order and then threshold order; a node's row in `rows` holds 0s in their place.
//    Converting a subnormal float takes an assist, so these never pass through a float.
// Weighted, each row also has its node's weight, the nodes of weight 0 appear nowhere either, and
// the ones are the sum of their nodes' weights.
// Nodes whose terms are all 0 appear nowhere. The rows of all G directions are computed in one
// pass (the lists `computed` and `careful` hold row_of(g, i)), so that the pass is long: each
// pass costs a pipeline's fill and a mispredicted exit.
template <class S, std::size_t G>
struct ChunkTerms {
  static constexpr std::size_t kRows = kNodeChunk + 1;  // a row per node, the last of 0s for padding
  static constexpr std::size_t kMostTiny = G * kNodeChunk * kThresholdBlock;
  // The row of node i (or of the padding, i = kNodeChunk) in direction g.
  static constexpr std::size_t row_of(std::size_t g, std::size_t i) { return g * kRows + i; }

  alignas(64) float rows[G * kRows][kThresholdBlock];
  float heights[G * kRows];
  std::int32_t computed[G * kRows + S::lanes], careful[G * kRows + S::lanes];  // room for compress_indices
  std::int32_t added[G][kNodeChunk + S::lanes];
  std::size_t n_computed, n_careful, n_added[G], n_ones[G], n_tiny;
  double tiny[kMostTiny];
  std::uint16_t tiny_cell[kMostTiny];  // row * kThresholdBlock + k
  static_assert(G * kRows * kThresholdBlock <= 65536);
  // Weighted only: the weight of each row's node (0 for the padding), the nodes of weight 0 of
  // each direction as bits, and the ones' weights.
  double weights[G * kRows];
  std::uint64_t weightless[G][kNodeChunk / 64];
  double ones_weight[G];
};

// Stores the terms of the steps 1 / a, a = exp(x) + 1, of vector v of row r, where some lanes
// (`tiny`) have a >= 2^126 and so a subnormal step: the others in the row, those in the tiny list
// (tiny::wide_reciprocal; the bump of a subnormal step is the step itself, as 1 - s rounds to
// 1). No float32 instruction meets a subnormal, nor does a conversion to double.
template <class S, StepTerm term, std::size_t G>
[[gnu::noinline, gnu::cold]] void split_tiny_terms(typename S::F a, typename S::M tiny, std::size_t r, std::size_t v,
                                                   ChunkTerms<S, G>& out) {
  const typename S::F one = S::set(1.0f);
  const typename S::F ordinary = step_term<S, term>(one / S::select(tiny, one, a));
  S::store(out.rows[r] + v * S::lanes, S::select(tiny, S::set(0.0f), ordinary), Full{});
  float divisors[S::lanes];
  S::store(divisors, a, Full{});
  for (std::uint32_t lanes = S::mask_bits(tiny); lanes != 0; lanes &= lanes - 1) {
    const auto l = static_cast<std::size_t>(std::countr_zero(lanes));
    out.tiny[out.n_tiny] = tiny::wide_reciprocal(divisors[l]);
    out.tiny_cell[out.n_tiny] = static_cast<std::uint16_t>(r * kThresholdBlock + v * S::lanes + l);
    ++out.n_tiny;
  }
}

// Stores term(1 / a) of vector v of row r, for divisors a = e + 1 whose steps may be subnormal.
template <class S, StepTerm term, std::size_t G>
KELVANO_INLINE void store_careful_terms(typename S::F a, std::size_t r, std::size_t v, ChunkTerms<S, G>& out) {
  const auto tiny = tiny_divisors<S>(a);
  if (S::mask_bits(tiny) == 0) [[likely]] {
    S::store(out.rows[r] + v * S::lanes, step_term<S, term>(S::set(1.0f) / a), Full{});
  } else {
    split_tiny_terms<S, term>(a, tiny, r, v, out);
  }
}

// ---- The loops ----

// Sorts the chunk's nodes (i < nodes) in direction g over a block of thresholds between t_min and
// t_max, a vector at a time: those whose steps over the block all saturate (judged by the
// exponents at t_min and t_max) are only counted; the others are listed for computing, with care
// where they may be subnormal. No branch depends on a node: a mispredicted branch per node would
// cost as much as its exponentials. Weighted, nodes of weight 0 go with those whose steps are 0.
template <class S, StepTerm term, std::size_t G, bool weighted>
KELVANO_INLINE void sort_nodes(std::size_t g, std::size_t nodes, float t_min, float t_max, float scale,
                               ChunkTerms<S, G>& out) {
  using F = typename S::F;
  const F neg_scale = S::set(-scale);
  const float* h = out.heights + ChunkTerms<S, G>::row_of(g, 0);
  // The counts are locals while the loop runs: kept in `out`, each would pass through memory.
  std::size_t n_computed = out.n_computed, n_careful = out.n_careful, n_ones = 0, n_added = 0;
  double ones_weight = 0.0;
  for_each_block<S>(nodes, [&](std::size_t i, auto part) {
    const F hv = S::load(h + i, part);
    const F x_min = (S::set(t_min) - hv) * neg_scale, x_max = (S::set(t_max) - hv) * neg_scale;
    const F to_one = S::set(kSaturatesToOne), to_zero = S::set(kSaturatesToZero);
    const std::uint32_t lanes = S::lane_bits(part);
    // (A vector's lanes lie within one word of the bits: S::lanes divides 64.)
    const auto weightless =
        weighted ? static_cast<std::uint32_t>(out.weightless[g][i / 64] >> (i % 64)) & lanes : std::uint32_t{0};
    const std::uint32_t one = S::mask_bits(x_min <= to_one) & S::mask_bits(x_max <= to_one) & lanes & ~weightless;
    const std::uint32_t zero =
        (S::mask_bits(x_min >= to_zero) & S::mask_bits(x_max >= to_zero) & lanes) | weightless;
    const std::uint32_t plain = ~may_be_tiny<S>(hv, t_min, t_max, neg_scale);
    const std::uint32_t rest = lanes & ~(one | zero);
    const auto row = static_cast<std::int32_t>(ChunkTerms<S, G>::row_of(g, i));
    n_computed += S::compress_indices(rest & plain, row, out.computed + n_computed);
    n_careful += S::compress_indices(rest & ~plain, row, out.careful + n_careful);
    n_added += S::compress_indices(rest, static_cast<std::int32_t>(i), out.added[g] + n_added);
    // A bump is 0 wherever the step saturates.
    if constexpr (weighted) {
      for (std::uint32_t bits = one; bits != 0; bits &= bits - 1) {
        ones_weight += out.weights[ChunkTerms<S, G>::row_of(g, i + static_cast<std::size_t>(std::countr_zero(bits)))];
      }
    } else if constexpr (term == StepTerm::step) {
      n_ones += static_cast<std::size_t>(std::popcount(one));
    }
  });
  out.n_computed = n_computed;
  out.n_careful = n_careful;
  out.n_added[g] = n_added;
  out.n_ones[g] = n_ones;
  if constexpr (weighted) out.ones_weight[g] = ones_weight;
}

// The terms of the listed rows over the block of thresholds in the vectors t.
template <class S, StepTerm term, std::size_t G>
KELVANO_INLINE void compute_terms(const typename S::F (&t)[kThresholdBlock / S::lanes], float scale,
                                  ChunkTerms<S, G>& out) {
  using F = typename S::F;
  constexpr std::size_t kVectors = kThresholdBlock / S::lanes;
  const F neg_scale = S::set(-scale), one = S::set(1.0f);
  const StepExpTables<S> tables = step_exp_tables<S>();
  pipelined_steps<S, kVectors>(
      out.n_computed, tables,
      [&](std::size_t c, StepExpStart<S>(&started)[kVectors]) {
        const F hv = S::set(out.heights[out.computed[c]]);
        for (std::size_t v = 0; v < kVectors; ++v) started[v] = plain_step_start<S>(t[v], hv, neg_scale);
      },
      [&](std::size_t c, const F(&divisors)[kVectors]) {
        float* row = out.rows[out.computed[c]];
        for (std::size_t v = 0; v < kVectors; ++v) S::store(row + v * S::lanes, step_term<S, term>(one / divisors[v]), Full{});
      });
  pipelined_steps<S, kVectors>(
      out.n_careful, tables,
      [&](std::size_t c, StepExpStart<S>(&started)[kVectors]) {
        const F hv = S::set(out.heights[out.careful[c]]);
        for (std::size_t v = 0; v < kVectors; ++v) started[v] = careful_step_start<S>(t[v], hv, neg_scale);
      },
      [&](std::size_t c, const F(&divisors)[kVectors]) {
        const auto r = static_cast<std::size_t>(out.careful[c]);
        for (std::size_t v = 0; v < kVectors; ++v) store_careful_terms<S, term>(divisors[v], r, v, out);
      });
}

// rows[g][k] += the terms of direction g < Used for the first width thresholds of the block, the
// sums in registers: first the float32 rows in the order of `added` (the lists padded to the
// longest with the row of 0s), then the ones; then the tiny terms, in memory. Without `indexed`,
// every list is known to hold each node in order (added[g][c] == c), and is not read. Weighted,
// each term is multiplied by its node's weight as it is added.
template <class S, std::size_t Used, bool indexed, bool weighted, std::size_t G>
KELVANO_INLINE void add_term_rows(double* const* rows, std::size_t width, ChunkTerms<S, G>& terms) {
  static_assert(Used <= G);
  using W = Wide<S>;
  constexpr std::size_t kVectors = kThresholdBlock / S::lanes;
  const auto each_vector = [&](auto&& f) {  // f(v, Full|Part) for the vectors that hold thresholds
    for (std::size_t v = 0; v < kVectors; ++v) {
      const std::size_t k = v * S::lanes;
      if (k + S::lanes <= width) {
        f(v, Full{});
      } else if (k < width) {
        f(v, S::part(width - k));
      }
    }
  };
  const std::size_t longest = *std::max_element(terms.n_added, terms.n_added + Used);
  W sums[Used][kVectors];
  for (std::size_t g = 0; g < Used; ++g) {
    if constexpr (indexed) {
      for (std::size_t c = terms.n_added[g]; c < longest; ++c) terms.added[g][c] = kNodeChunk;
    }
    for (W& sum : sums[g]) sum = W::set(0.0);  // lanes past the block: never stored
    each_vector([&](std::size_t v, auto part) { sums[g][v] = W::load(rows[g] + v * S::lanes, part); });
  }
  for (std::size_t c = 0; c < longest; ++c) {
    for (std::size_t g = 0; g < Used; ++g) {
      const std::size_t row = terms.row_of(g, indexed ? terms.added[g][c] : c);
      const float* term_row = terms.rows[row];
      if constexpr (weighted) {
        const W weight = W::set(terms.weights[row]);
        for (std::size_t v = 0; v < kVectors; ++v) {
          sums[g][v] = sums[g][v] + W::of_floats(term_row + v * S::lanes) * weight;
        }
      } else {
        for (std::size_t v = 0; v < kVectors; ++v) sums[g][v] = sums[g][v] + W::of_floats(term_row + v * S::lanes);
      }
    }
  }
  for (std::size_t g = 0; g < Used; ++g) {
    const double ones = weighted ? terms.ones_weight[g] : static_cast<double>(terms.n_ones[g]);
    if (ones != 0.0) {
      for (W& sum : sums[g]) sum = sum + W::set(ones);
    }
    each_vector([&](std::size_t v, auto part) { W::store(rows[g] + v * S::lanes, sums[g][v], part); });
  }
  for (std::size_t r = 0; r < terms.n_tiny; ++r) {
    const std::size_t row = terms.tiny_cell[r] / kThresholdBlock, k = terms.tiny_cell[r] % kThresholdBlock;
    const double term = weighted ? terms.tiny[r] * terms.weights[row] : terms.tiny[r];
    // Past the block's end: a repeated threshold.
    if (k < width) rows[row / ChunkTerms<S, G>::kRows][k] += term;
  }
}

// Per chunk of up to kNodeChunk nodes of one slot (taken in w.order), group of G directions and
// block of kThresholdBlock thresholds: sort_nodes per direction, compute_terms, then
// add_term_rows. Each cell receives its terms chunk by chunk, in the order add_term_rows gives.
template <class S, StepTerm term, bool weighted, std::size_t G>
void chunk_steps(const NodeSteps& w, ChunkTerms<S, G>& terms) {
  using F = typename S::F;
  constexpr std::size_t kVectors = kThresholdBlock / S::lanes;
  const std::size_t nodes = w.nodes, thresholds = w.thresholds, dirs = w.dirs;
  const float* const lin = w.lin;
  const auto node = [&](std::size_t i) { return w.order != nullptr ? w.order[i] : i; };
  const std::size_t blocks = ceil_div(thresholds, kThresholdBlock);
  const float* h[kNodeChunk];
  for (std::size_t g = 0; g < G; ++g) {
    float* padding = terms.rows[terms.row_of(g, kNodeChunk)];
    std::fill(padding, padding + kThresholdBlock, 0.0f);
    if constexpr (weighted) terms.weights[terms.row_of(g, kNodeChunk)] = 0.0;
  }
  double* rows[G];
  for (std::size_t i0 = 0, chunk = 0; i0 < nodes; i0 += chunk) {
    const std::int64_t slot = w.slot[node(i0)];
    for (chunk = 0; chunk < kNodeChunk && i0 + chunk < nodes && w.slot[node(i0 + chunk)] == slot; ++chunk) {
      h[chunk] = w.nh + static_cast<std::ptrdiff_t>(node(i0 + chunk)) * w.nh_row;
    }
    double* sums = w.sums + static_cast<std::size_t>(slot) * dirs * thresholds;
    for (std::size_t j0 = 0, group; j0 < dirs; j0 += group) {
      cancellation_point();  // after at most a chunk's nodes x G directions x every threshold
      group = dirs - j0 >= G ? G : 1;
      for (std::size_t g = 0; g < group; ++g) {
        for (std::size_t i = 0; i < chunk; ++i) terms.heights[terms.row_of(g, i)] = h[i][j0 + g];
        if constexpr (weighted) {
          std::fill(std::begin(terms.weightless[g]), std::end(terms.weightless[g]), std::uint64_t{0});
          for (std::size_t i = 0; i < chunk; ++i) {
            const double weight = w.weights[static_cast<std::ptrdiff_t>(node(i0 + i)) * w.weight_node +
                                            static_cast<std::ptrdiff_t>(j0 + g) * w.weight_dir];
            terms.weights[terms.row_of(g, i)] = weight;
            terms.weightless[g][i / 64] |= static_cast<std::uint64_t>(weight == 0.0) << (i % 64);
          }
        }
      }
      for (std::size_t block = 0; block < blocks; ++block) {
        const std::size_t k0 = block * kThresholdBlock;
        const std::size_t width = thresholds - k0 < kThresholdBlock ? thresholds - k0 : kThresholdBlock;
        // Lanes past the block's end repeat its first threshold: their terms are never stored, and
        // they lie within the bounds that judge the block.
        F t[kVectors];
        for (std::size_t v = 0; v < kVectors; ++v) {
          const std::size_t k = v * S::lanes;
          if (k + S::lanes <= width) {
            t[v] = S::load(lin + k0 + k, Full{});
          } else {
            const auto part = S::part(k < width ? width - k : 1);
            t[v] = S::select(S::mask_of(part), S::load(lin + k0 + (k < width ? k : 0), part), S::set(lin[k0]));
          }
        }
        terms.n_computed = terms.n_careful = terms.n_tiny = 0;
        for (std::size_t g = 0; g < group; ++g) {
          sort_nodes<S, term, G, weighted>(g, chunk, w.bounds.block_min[block], w.bounds.block_max[block], w.scale,
                                           terms);
          rows[g] = sums + (j0 + g) * thresholds + k0;
        }
        compute_terms<S, term>(t, w.scale, terms);
        // Reading every row in node order, where every node has one, saves an indirection.
        const bool every_row =
            std::all_of(terms.n_added, terms.n_added + group, [&](std::size_t n) { return n == chunk; });
        if (group == G) {
          every_row ? add_term_rows<S, G, false, weighted>(rows, width, terms)
                    : add_term_rows<S, G, true, weighted>(rows, width, terms);
        } else {
          add_term_rows<S, 1, true, weighted>(rows, width, terms);
        }
      }
    }
  }
}

// The chunks' terms take too much room for a thread's stack. Every field is written before it is
// read, so they need no clearing (the image transforms make many short calls).
template <class S, StepTerm term, bool weighted>
void node_steps(const NodeSteps& w) {
  const auto terms = std::make_unique_for_overwrite<ChunkTerms<S, kDirGroup<S>>>();
  chunk_steps<S, term, weighted>(w, *terms);
}

// Per node, each block of directions stays in a register while the thresholds run past it.
template <class S, SlopeTerm term, bool with_values>
void node_slopes(const NodeSlopes& w) {
  using F = typename S::F;
  const std::size_t nodes = w.nodes, thresholds = w.thresholds, dirs = w.dirs;
  const std::ptrdiff_t g_row = w.g_row;
  const float* const lin = w.lin;
  const float t_min = w.bounds.min, t_max = w.bounds.max;
  const F neg_scale = S::set(-w.scale);
  const StepExpTables<S> tables = step_exp_tables<S>();
  for (std::size_t i = 0; i < nodes; ++i) {
    cancellation_point();  // after a node's directions x thresholds
    const float* h = w.nh + static_cast<std::ptrdiff_t>(i) * w.nh_row;
    const float* g = w.grad_output + static_cast<std::ptrdiff_t>(w.slot[i]) * w.g_block;
    float* grad = w.grad + i * dirs;
    for_each_block<S>(dirs, [&](std::size_t j, auto part) {
      const F hv = S::load(h + j, part);
      F acc = S::set(0.0f), acc_values = S::set(0.0f);
      const auto upstream = [&](std::size_t k) { return S::load(g + j + static_cast<std::ptrdiff_t>(k) * g_row, part); };
      if ((may_be_tiny<S>(hv, t_min, t_max, neg_scale) & S::lane_bits(part)) == 0) {
        pipelined_steps<S, 1>(
            thresholds, tables,
            [&](std::size_t k, StepExpStart<S>(&started)[1]) {
              started[0] = plain_step_start<S>(S::set(lin[k]), hv, neg_scale);
            },
            [&](std::size_t k, const F(&divisor)[1]) {
              const F s = S::set(1.0f) / divisor[0], up = upstream(k);
              acc = acc + slope_term<S, term>(s, neg_scale) * up;
              if constexpr (with_values) acc_values = acc_values + s * up;
            });
      } else {
        pipelined_steps<S, 1>(
            thresholds, tables,
            [&](std::size_t k, StepExpStart<S>(&started)[1]) {
              started[0] = careful_step_start<S>(S::set(lin[k]), hv, neg_scale);
            },
            [&](std::size_t k, const F(&divisor)[1]) {
              const CarefulStep<S> c = careful_quotient<S>(divisor[0]);
              const F up = upstream(k);
              acc = acc + careful_slope_times<S, term>(c, neg_scale, up);
              if constexpr (with_values) acc_values = acc_values + careful_value_times<S>(c, up);
            });
      }
      S::store(grad + j, acc, part);
      if constexpr (with_values) S::store(w.values + i * dirs + j, acc_values, part);
    });
  }
}

// The loops of target S.
template <class S>
constexpr StepLoops make_step_loops() {
  return {
      [](const NodeSteps& w) {
        if (w.weights != nullptr) {
          node_steps<S, StepTerm::step, true>(w);
        } else {
          w.term == StepTerm::step ? node_steps<S, StepTerm::step, false>(w) : node_steps<S, StepTerm::bump, false>(w);
        }
      },
      [](const NodeSlopes& w) {
        if (w.values != nullptr) {
          node_slopes<S, SlopeTerm::step, true>(w);
        } else {
          w.term == SlopeTerm::step ? node_slopes<S, SlopeTerm::step, false>(w)
                                    : node_slopes<S, SlopeTerm::bump, false>(w);
        }
      },
  };
}

// The entry of this target.
inline constexpr StepLoops step_loops_entry = make_step_loops<Vec>();

KELVANO_TARGET_END
