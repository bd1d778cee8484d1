// Checks the loops of every smoothed kernel (src/ect/step_loops.h) on every target this CPU runs.
//
//   step_check [--stride S]
//
// 1. The step itself: for every S-th float32 bit pattern x (S = 1: all 2^32) plus special values,
//    the forward and the backward loop, given exponent x, return the step 1 / (exp(x) + 1) or
//    the backward term (((1 - s) * s) * -scale) * g computed in plain float32 with the faithfully
//    rounded exp of vecmath.h (tests/native/exp_check.cpp proves that one) — so neither the
//    shortcuts of exp_for_step nor the loops' shortcuts for saturated and subnormal steps change
//    a bit.
// 2. Both loops, with both terms, on random inputs salted with NaN, infinities, zeros and huge
//    values, odd sizes (partial vectors) and several scales: every target gives the bits (of the
//    double sums, for the forward loop) of the baseline target, and a window of the directions (as a parallel work item runs it) gives the
//    bits of those directions in the whole (any NaN matching any NaN, since which NaN survives
//    two meeting NaNs is not fixed).
// Prints one line per check and "RESULT ok" or "RESULT FAIL"; exits 1 on failure.
#include <omp.h>

#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <random>
#include <vector>

#include "ect/step_loops.h"
#include "simd/cpu.h"
#include "testing/exp_arrays.h"

namespace {

using kelvano::Isa;
using kelvano::StepLoops;

bool same(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}
bool same(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// The reference for exponent x: the step 1 / (exp(x) + 1) and the backward term
// 0 + (((1 - s) * s) * neg_scale) * g, in plain float32 operations on the proven exponential.
struct Reference {
  float step, slope_term;
};

Reference reference(float e, float neg_scale, float g) {
  const float s = 1.0f / (e + 1.0f);
  return {s, 0.0f + (((1.0f - s) * s) * neg_scale) * g};
}

// The threshold bounds a kernel hands its loops, from the module's own routine.
kelvano::OwnedThresholdBounds bounds_of(const std::vector<float>& thresholds) {
  auto lin = kelvano::NdArray<float>::uninitialized({thresholds.size()});
  std::copy(thresholds.begin(), thresholds.end(), lin.data());
  return kelvano::OwnedThresholdBounds(lin);
}

// Both loops on exponents x[k], each arranged so that its exponent (t - h) * (-scale) is
// exactly x[k] (scale -1 with t = x, h = 0; or scale -2 with t = 0, h = -x / 2, exact for the
// heights that matter and recomputed by the reference alike).
struct LoopResults {
  std::vector<float> node_steps, node_slopes, slope_heights;
  std::vector<double> sums;
};

void run_loops(const StepLoops& loops, const std::vector<float>& x, LoopResults& r) {
  const std::size_t n = x.size();
  const float zero = 0.0f, upstream = 0.75f;
  const std::int64_t slot0 = 0;
  const std::vector<std::int64_t> slots(n, 0);
  const kelvano::OwnedThresholdBounds bounds_of_x = bounds_of(x);
  const kelvano::ThresholdBounds over_x = bounds_of_x.get();
  const float t0 = 0.0f, t0_block[1] = {0.0f};
  const kelvano::ThresholdBounds over_zero{t0_block, t0_block, 0.0f, 0.0f};

  // One node: each double sum is its float32 step, exactly.
  r.sums.assign(n, 0.0);
  loops.node_steps({&zero, 1, &slot0, nullptr, x.data(), over_x, r.sums.data(), 1, n, 1,
                    -1.0f, kelvano::StepTerm::step});
  r.node_steps.assign(r.sums.begin(), r.sums.end());
  r.slope_heights.resize(n);
  for (std::size_t i = 0; i < n; ++i) r.slope_heights[i] = -x[i] * 0.5f;
  r.node_slopes.assign(n, 0.0f);
  loops.node_slopes({r.slope_heights.data(), 1, slots.data(), &t0, over_zero, &upstream, 0, 0, r.node_slopes.data(),
                     n, 1, 1, -2.0f, kelvano::SlopeTerm::step});
}

std::uint64_t check_steps(const std::vector<Isa>& isas, std::uint64_t stride) {
  constexpr std::size_t kChunk = 1 << 16;
  const std::uint64_t count = ((std::uint64_t{1} << 32) + stride - 1) / stride;
  const std::uint64_t chunks = (count + kChunk - 1) / kChunk;
  std::uint64_t mismatches = 0, checked = 0;
  const float specials[] = {0.0f, -0.0f, INFINITY, -INFINITY, NAN, -17.0f, -16.6f, -16.7f, 87.3f, 87.34f,
                            88.72f, 88.7228f, 88.73f, 89.0f, 104.0f, -104.0f, 1e-30f, -1e-30f, 0x1p-149f};
#pragma omp parallel reduction(+ : mismatches, checked)
  {
    std::vector<float> x, e, exponents;
    LoopResults r;
#pragma omp for schedule(dynamic)
    for (std::uint64_t c = 0; c <= chunks; ++c) {
      x.clear();
      if (c == chunks) {
        x.assign(std::begin(specials), std::end(specials));
      } else {
        for (std::uint64_t i = c * kChunk; i < count && i < (c + 1) * kChunk; ++i) {
          x.push_back(std::bit_cast<float>(static_cast<std::uint32_t>(i * stride)));
        }
      }
      e.resize(x.size());
      exponents.resize(x.size());
      for (Isa isa : isas) {
        run_loops(kelvano::step_loops(isa), x, r);
        kelvano::exp_floats(isa, x.data(), e.data(), x.size());
        for (std::size_t k = 0; k < x.size(); ++k) {
          const Reference want = reference(e[k], 1.0f, 0.0f);
          if (!same(r.node_steps[k], want.step)) {
            if (++mismatches <= 5) {
#pragma omp critical
              std::printf("  step of %a on %s: %a, expected %a\n", x[k], kelvano::isa_name(isa), r.node_steps[k],
                          want.step);
            }
          }
        }
        // The backward loops' exponents, recomputed from their heights as the loops do.
        for (std::size_t k = 0; k < x.size(); ++k) exponents[k] = (0.0f - r.slope_heights[k]) * 2.0f;
        kelvano::exp_floats(isa, exponents.data(), e.data(), x.size());
        for (std::size_t k = 0; k < x.size(); ++k) {
          const Reference want = reference(e[k], 2.0f, 0.75f);
          if (!same(r.node_slopes[k], want.slope_term)) {
            if (++mismatches <= 5) {
#pragma omp critical
              std::printf("  slope term of %a on %s: %a, expected %a\n", exponents[k], kelvano::isa_name(isa),
                          r.node_slopes[k], want.slope_term);
            }
          }
        }
        checked += x.size();
      }
    }
  }
  std::printf("steps: %" PRIu64 " checked, %" PRIu64 " mismatches\n", checked, mismatches);
  return mismatches;
}

// Random heights with special values mixed in, including heights whose exponent falls where the
// step is subnormal or saturates.
std::vector<float> salted(std::mt19937& rng, std::size_t n) {
  std::uniform_real_distribution<float> uniform(-1.5f, 1.5f);
  const float specials[] = {NAN, INFINITY, -INFINITY, 0.0f, -0.0f, 1e30f, -1e30f, 1.76f, -1.76f, 0.5f};
  std::vector<float> v(n);
  for (float& f : v) f = rng() % 7 == 0 ? specials[rng() % std::size(specials)] : uniform(rng);
  return v;
}

struct Case {
  std::size_t nodes, thresholds, dirs, objects;
  float scale;
};

template <class T>
std::uint64_t compare(const char* what, Isa isa, const std::vector<T>& got, const std::vector<T>& want) {
  std::uint64_t bad = 0;
  for (std::size_t i = 0; i < got.size(); ++i) bad += !same(got[i], want[i]);
  if (bad) std::printf("  %s on %s: %" PRIu64 " of %zu values differ from the reference\n", what, kelvano::isa_name(isa), bad, got.size());
  return bad;
}

std::uint64_t check_loops(const std::vector<Isa>& isas) {
  std::mt19937 rng(2026);
  const Case cases[] = {{37, 23, 19, 3, 50.0f}, {1, 1, 1, 1, 500.0f}, {64, 64, 64, 2, 0.5f},
                        {20, 17, 33, 4, -3.0f}, {9, 40, 5, 1, 0.0f}, {33, 7, 16, 5, 1e30f}};
  std::uint64_t bad = 0, checked = 0;
  for (const Case& c : cases) {
    const auto nh = salted(rng, c.nodes * c.dirs);
    const auto lin = salted(rng, c.thresholds);
    const auto upstream = salted(rng, c.objects * c.thresholds * c.dirs);
    std::vector<std::int64_t> slot(c.nodes);
    for (auto& b : slot) b = static_cast<std::int64_t>(rng() % c.objects);
    const kelvano::OwnedThresholdBounds bounds_of_lin = bounds_of(lin);
    const kelvano::ThresholdBounds bounds = bounds_of_lin.get();
    std::vector<std::vector<double>> sums_results[2];
    std::vector<std::vector<float>> grad_results[2];
    for (Isa isa : isas) {
      const StepLoops& loops = kelvano::step_loops(isa);
      std::vector<double> out(c.objects * c.thresholds * c.dirs, 0.0), bump(out);
      std::vector<float> grad(c.nodes * c.dirs), bump_grad(grad);
      const auto row = static_cast<std::ptrdiff_t>(c.dirs);
      loops.node_steps({nh.data(), row, slot.data(), nullptr, lin.data(), bounds, out.data(),
                        c.nodes, c.thresholds, c.dirs, c.scale, kelvano::StepTerm::step});
      loops.node_steps({nh.data(), row, slot.data(), nullptr, lin.data(), bounds, bump.data(),
                        c.nodes, c.thresholds, c.dirs, c.scale, kelvano::StepTerm::bump});
      loops.node_slopes({nh.data(), row, slot.data(), lin.data(), bounds, upstream.data(),
                         static_cast<std::ptrdiff_t>(c.thresholds * c.dirs), row, grad.data(), c.nodes, c.thresholds,
                         c.dirs, c.scale, kelvano::SlopeTerm::step});
      loops.node_slopes({nh.data(), row, slot.data(), lin.data(), bounds, upstream.data(),
                         static_cast<std::ptrdiff_t>(c.thresholds * c.dirs), row, bump_grad.data(), c.nodes,
                         c.thresholds, c.dirs, c.scale, kelvano::SlopeTerm::bump});
      sums_results[0].push_back(out);
      sums_results[1].push_back(bump);
      grad_results[0].push_back(grad);
      grad_results[1].push_back(bump_grad);
      checked += out.size() * 2 + grad.size() * 2;

      // The directions j0 .. dirs - 1 alone, as a parallel work item runs them.
      const std::size_t j0 = c.dirs / 3, width = c.dirs - j0;
      std::vector<double> window_out(c.objects * c.thresholds * width, 0.0);
      std::vector<float> window_grad(c.nodes * width);
      loops.node_steps({nh.data() + j0, row, slot.data(), nullptr, lin.data(), bounds,
                        window_out.data(), c.nodes, c.thresholds, width, c.scale, kelvano::StepTerm::step});
      loops.node_slopes({nh.data() + j0, row, slot.data(), lin.data(), bounds, upstream.data() + j0,
                         static_cast<std::ptrdiff_t>(c.thresholds * c.dirs), row, window_grad.data(), c.nodes,
                         c.thresholds, width, c.scale, kelvano::SlopeTerm::step});
      std::vector<double> whole_out;
      std::vector<float> whole_grad;
      for (std::size_t b = 0; b < c.objects; ++b) {
        for (std::size_t j = j0; j < c.dirs; ++j) {
          for (std::size_t k = 0; k < c.thresholds; ++k) whole_out.push_back(out[(b * c.dirs + j) * c.thresholds + k]);
        }
      }
      for (std::size_t i = 0; i < c.nodes; ++i) {
        for (std::size_t j = j0; j < c.dirs; ++j) whole_grad.push_back(grad[i * c.dirs + j]);
      }
      bad += compare("node_steps over a window", isa, window_out, whole_out);
      bad += compare("node_slopes over a window", isa, window_grad, whole_grad);
      checked += window_out.size() + window_grad.size();
    }
    const char* sums_names[] = {"node_steps (step)", "node_steps (bump)"};
    const char* grad_names[] = {"node_slopes (step)", "node_slopes (bump)"};
    for (int r = 0; r < 2; ++r) {
      for (std::size_t t = 1; t < isas.size(); ++t) {
        bad += compare(sums_names[r], isas[t], sums_results[r][t], sums_results[r][0]);
        bad += compare(grad_names[r], isas[t], grad_results[r][t], grad_results[r][0]);
      }
    }
  }
  std::printf("loops: %" PRIu64 " values compared across %zu targets, %" PRIu64 " differ\n", checked, isas.size(), bad);
  return bad;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t stride = 4096;
  for (int a = 1; a < argc; ++a) {
    if (!std::strcmp(argv[a], "--stride") && a + 1 < argc) {
      stride = std::strtoull(argv[++a], nullptr, 10);
    } else {
      std::fprintf(stderr, "usage: step_check [--stride S]\n");
      return 2;
    }
  }
  if (stride == 0) stride = 1;
  std::vector<Isa> isas;
  for (Isa isa : kelvano::kIsas) {
    if (kelvano::cpu_supports(isa)) isas.push_back(isa);
  }
  for (Isa isa : isas) std::printf("checked %s\n", kelvano::isa_name(isa));
  const double start = omp_get_wtime();
  const bool ok = check_steps(isas, stride) == 0 && check_loops(isas) == 0;
  std::printf("in %.1f s\nRESULT %s\n", omp_get_wtime() - start, ok ? "ok" : "FAIL");
  return ok ? 0 : 1;
}
