// Checks the loops of every smoothed kernel (src/ect/step_loops.h) on every target this CPU runs.
//
//   step_check [--stride S]
//
// 1. The step itself: for every S-th float32 bit pattern x (S = 1: all 2^32) plus special values,
//    the loops' step of the exponent x equals 1 / (exp(x) + 1) computed in plain float32 with the
//    faithfully rounded exp of vecmath.h (tests/native/exp_check.cpp proves that one) — so the
//    shortcuts of exp_for_step never change a step.
// 2. The four loops, with both terms, on random inputs salted with NaN, infinities, zeros and
//    huge values, odd sizes (partial vectors) and several scales: every target gives the bits of
//    the baseline target (any NaN matching any NaN, since which NaN survives two meeting NaNs is
//    not fixed).
// Prints one line per check and "RESULT ok" or "RESULT FAIL"; exits 1 on failure.
#include <omp.h>

#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "ect/step_loops.h"
#include "platform/cpu.h"
#include "platform/exp_arrays.h"

namespace {

using kelvano::Isa;
using kelvano::StepLoops;

const StepLoops& loops_of(Isa isa) {
  switch (isa) {
    case Isa::avx512:
      return kelvano::step_loops_avx512;
    case Isa::avx2:
      return kelvano::step_loops_avx2;
    default:
      return kelvano::step_loops_baseline;
  }
}

bool same(float a, float b) {
  return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint32_t>(a) == std::bit_cast<std::uint32_t>(b);
}

// The steps of exponents x[k]: one direction, one node at height 0, scale -1, so that the
// loop's exponent (t - h) * (-scale) is t itself.
void loop_steps(const StepLoops& loops, const std::vector<float>& x, std::vector<float>& s) {
  const float h = 0.0f;
  const std::int64_t slot = 0;
  std::fill(s.begin(), s.end(), 0.0f);
  loops.direction_steps({&h, &slot, x.data(), s.data(), 1, x.size(), -1.0f});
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
    std::vector<float> x, s, e, reference;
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
      s.resize(x.size());
      e.resize(x.size());
      reference.resize(x.size());
      for (Isa isa : isas) {
        kelvano::exp_floats(isa, x.data(), e.data(), x.size());
        for (std::size_t k = 0; k < x.size(); ++k) reference[k] = 1.0f / (e[k] + 1.0f);
        loop_steps(loops_of(isa), x, s);
        for (std::size_t k = 0; k < x.size(); ++k) {
          if (!same(s[k], reference[k])) {
            if (++mismatches <= 5) {
#pragma omp critical
              std::printf("  step of %a on %s: %a, expected %a\n", x[k], kelvano::isa_name(isa), s[k], reference[k]);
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

std::uint64_t compare(const char* what, Isa isa, const std::vector<float>& got, const std::vector<float>& want) {
  std::uint64_t bad = 0;
  for (std::size_t i = 0; i < got.size(); ++i) bad += !same(got[i], want[i]);
  if (bad) std::printf("  %s on %s: %" PRIu64 " of %zu values differ from the baseline\n", what, kelvano::isa_name(isa), bad, got.size());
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
    // One direction's heights and upstream gradient, for the direction loops.
    std::vector<float> column(c.nodes), g(c.objects * c.thresholds);
    for (std::size_t i = 0; i < c.nodes; ++i) column[i] = nh[i * c.dirs + 1 % c.dirs];
    for (std::size_t b = 0; b < c.objects * c.thresholds; ++b) g[b] = upstream[b * c.dirs];

    std::vector<std::vector<float>> results[5];
    for (Isa isa : isas) {
      const StepLoops& loops = loops_of(isa);
      std::vector<float> out(c.objects * c.thresholds * c.dirs, 0.0f), bump(out), grad(c.nodes * c.dirs),
          bump_grad(grad), partial(c.objects * c.thresholds, 0.0f), column_grad(c.nodes);
      loops.node_steps({nh.data(), static_cast<std::ptrdiff_t>(c.dirs), slot.data(), lin.data(), out.data(),
                        c.nodes, c.thresholds, c.dirs, c.scale, kelvano::StepTerm::step});
      loops.node_steps({nh.data(), static_cast<std::ptrdiff_t>(c.dirs), slot.data(), lin.data(), bump.data(),
                        c.nodes, c.thresholds, c.dirs, c.scale, kelvano::StepTerm::bump});
      loops.node_slopes({nh.data(), static_cast<std::ptrdiff_t>(c.dirs), slot.data(), lin.data(), upstream.data(),
                         static_cast<std::ptrdiff_t>(c.thresholds * c.dirs), static_cast<std::ptrdiff_t>(c.dirs),
                         grad.data(), c.nodes, c.thresholds, c.dirs, c.scale, kelvano::SlopeTerm::step});
      loops.node_slopes({nh.data(), static_cast<std::ptrdiff_t>(c.dirs), slot.data(), lin.data(), upstream.data(),
                         static_cast<std::ptrdiff_t>(c.thresholds * c.dirs), static_cast<std::ptrdiff_t>(c.dirs),
                         bump_grad.data(), c.nodes, c.thresholds, c.dirs, c.scale, kelvano::SlopeTerm::bump});
      loops.direction_steps({column.data(), slot.data(), lin.data(), partial.data(), c.nodes, c.thresholds, c.scale});
      loops.direction_slopes({column.data(), slot.data(), lin.data(), g.data(), column_grad.data(), c.nodes,
                              c.thresholds, c.scale});
      const std::vector<float>* now[] = {&out, &bump, &grad, &bump_grad, &partial};
      for (int r = 0; r < 5; ++r) results[r].push_back(*now[r]);
      results[4].back().insert(results[4].back().end(), column_grad.begin(), column_grad.end());
      checked += out.size() * 2 + grad.size() * 2 + partial.size() + column_grad.size();
    }
    const char* names[] = {"node_steps (step)", "node_steps (bump)", "node_slopes (step)", "node_slopes (bump)",
                           "direction loops"};
    for (int r = 0; r < 5; ++r) {
      for (std::size_t t = 1; t < isas.size(); ++t) bad += compare(names[r], isas[t], results[r][t], results[r][0]);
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
  for (Isa isa : {Isa::baseline, Isa::avx2, Isa::avx512}) {
    if (kelvano::cpu_supports(isa)) isas.push_back(isa);
  }
  for (Isa isa : isas) std::printf("checked %s\n", kelvano::isa_name(isa));
  const double start = omp_get_wtime();
  const bool ok = check_steps(isas, stride) == 0 && check_loops(isas) == 0;
  std::printf("in %.1f s\nRESULT %s\n", omp_get_wtime() - start, ok ? "ok" : "FAIL");
  return ok ? 0 : 1;
}
