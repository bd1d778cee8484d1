// Checks the float32 exponential of vecmath.h on every target this CPU runs: the error is below
// 1 ULP for every input checked, the special values come out right, all targets return the same
// bits, and partial vectors at the end of an array stay inside it. Prints one line per target
// and "RESULT ok" or "RESULT FAIL"; exits 1 on failure.
//
//   exp_check [--stride S] [--perturb]
//
// Inputs: every S-th bit pattern of the 2^32 (S = 1 checks them all), plus special values and
// the neighbourhoods of every point where the method or the result changes regime. --perturb
// moves some baseline results two ULPs up, to show that the check catches an error.
//
// The reference is the double exponential of the C library, whose error is below 1 ULP of a
// double (relative 2^-52; a sample is checked against long double expl below). The error of y is
// |y - exp(x)| in units of the gap between y and its neighbour on the side of exp(x), so it is
// below 1 exactly when y is one of the two floats that bracket exp(x). That gap is at least
// exp(x) * 2^-25, so the reference moves the measured error by at most 2^-52 * 2^25 = 2^-27 ULP:
// a measured error below kLimit = 1 - 2^-20 proves the true error is below 1.
#include <omp.h>

#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "simd/cpu.h"
#include "testing/exp_arrays.h"

namespace {

using kelvano::Isa;

constexpr double kLimit = 1.0 - 0x1p-20;
constexpr std::size_t kChunk = 1 << 16;

float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }
std::uint32_t to_bits(float f) { return std::bit_cast<std::uint32_t>(f); }

// The error of y = exp(x) in ULPs as defined above; +inf for a result that cannot be right.
double ulp_error(float y, double ref) {
  if (std::isnan(y) || std::signbit(y)) return INFINITY;
  if (std::isinf(y)) {
    // +inf is right above FLT_MAX; below that it counts as 2^128, one gap of 2^104 past FLT_MAX.
    return ref >= 0x1p128 ? 0.0 : (0x1p128 - ref) / 0x1p104;
  }
  const double yd = y;
  if (ref == yd) return 0.0;
  if (ref > yd) {
    const float up = std::nextafter(y, INFINITY);
    const double gap = std::isinf(up) ? 0x1p104 : double(up) - yd;
    return (ref - yd) / gap;
  }
  return (yd - ref) / (yd - double(std::nextafter(y, 0.0f)));
}

struct Worst {
  double error = -1.0;
  std::uint32_t bits = 0;
  float y = 0;
};

struct Stats {
  std::uint64_t checked = 0, violations = 0, disagreements = 0, reference_faults = 0;
  Worst worst[kelvano::kIsaCount], worst_normal[kelvano::kIsaCount];  // over all inputs, and over those with a normal result
  std::vector<std::string> notes;  // the first few failures, for the report

  void note(const std::string& text) {
    if (notes.size() < 12) notes.push_back(text);
  }
  void merge(const Stats& o) {
    checked += o.checked;
    violations += o.violations;
    disagreements += o.disagreements;
    reference_faults += o.reference_faults;
    for (int t = 0; t < kelvano::kIsaCount; ++t) {
      if (o.worst[t].error > worst[t].error) worst[t] = o.worst[t];
      if (o.worst_normal[t].error > worst_normal[t].error) worst_normal[t] = o.worst_normal[t];
    }
    for (const auto& n : o.notes) note(n);
  }
};

std::string describe(const char* what, float x, float y) {
  char buf[160];
  std::snprintf(buf, sizeof buf, "%s: x = %a (0x%08" PRIx32 ") gives %a (0x%08" PRIx32 ")", what, x,
                to_bits(x), y, to_bits(y));
  return buf;
}

// The bits exp(x) must have where the value is exact (x = +-0, +-inf); false elsewhere.
bool exact_expectation(float x, std::uint32_t* expected) {
  if (x == 0.0f) return *expected = to_bits(1.0f), true;
  if (std::isinf(x)) return *expected = x > 0 ? to_bits(INFINITY) : 0u, true;
  return false;
}

class Checker {
 public:
  Checker(std::vector<Isa> isas, bool perturb) : isas_(std::move(isas)), perturb_(perturb) {}

  void run(const std::vector<std::uint32_t>& inputs, Stats& stats) const {
    const std::size_t n = inputs.size();
    std::vector<float> x(n), y[3];
    for (std::size_t i = 0; i < n; ++i) x[i] = from_bits(inputs[i]);
    for (std::size_t t = 0; t < isas_.size(); ++t) {
      y[t].resize(n);
      kelvano::exp_floats(isas_[t], x.data(), y[t].data(), n);
    }
    if (perturb_) {
      for (std::size_t i = 0; i < n; i += 97) {
        if (std::isfinite(y[0][i]) && y[0][i] < 0x1p100f) y[0][i] = std::nextafter(std::nextafter(y[0][i], INFINITY), INFINITY);
      }
    }
    for (std::size_t i = 0; i < n; ++i) check_one(x[i], y, i, stats);
    stats.checked += n;
  }

 private:
  void check_one(float x, const std::vector<float>* y, std::size_t i, Stats& stats) const {
    for (std::size_t t = 1; t < isas_.size(); ++t) {
      if (to_bits(y[t][i]) != to_bits(y[0][i])) {
        ++stats.disagreements;
        stats.note(describe((std::string(kelvano::isa_name(isas_[t])) + " differs from " +
                             kelvano::isa_name(isas_[0]) + ", whose result is " +
                             std::to_string(y[0][i])).c_str(), x, y[t][i]));
      }
    }
    const double ref = std::exp(static_cast<double>(x));
    if ((to_bits(x) & 63u) == 0 && std::isnormal(ref)) {
      const long double exact = std::exp(static_cast<long double>(x));
      if (std::fabs(static_cast<long double>(ref) - exact) > 0x1p-52L * exact) {
        ++stats.reference_faults;
        stats.note(describe("the double reference is off at", x, static_cast<float>(ref)));
      }
    }
    std::uint32_t expected = 0;
    const bool exact = exact_expectation(x, &expected);
    for (std::size_t t = 0; t < isas_.size(); ++t) {
      const float got = y[t][i];
      const char* name = kelvano::isa_name(isas_[t]);
      double error;
      bool bad;
      if (std::isnan(x)) {
        // The same NaN, made quiet.
        error = 0.0;
        bad = to_bits(got) != (to_bits(x) | 0x00400000u);
      } else {
        error = ulp_error(got, ref);
        bad = !(error < kLimit) || (exact && to_bits(got) != expected);
      }
      if (bad) {
        ++stats.violations;
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s wrong (%.4f ULP)", name, error);
        stats.note(describe(buf, x, got));
      }
      Worst& w = stats.worst[static_cast<int>(isas_[t])];
      if (error > w.error) w = {error, to_bits(x), got};
      Worst& wn = stats.worst_normal[static_cast<int>(isas_[t])];
      if (std::isnormal(got) && error > wn.error) wn = {error, to_bits(x), got};
    }
  }

  std::vector<Isa> isas_;
  bool perturb_;
};

void add_neighbourhood(std::vector<std::uint32_t>& out, float centre, int radius) {
  const std::int64_t c = to_bits(centre);
  for (std::int64_t d = -radius; d <= radius; ++d) {
    const std::int64_t b = c + d;
    if (b >= 0 && b <= 0xffffffffLL) out.push_back(static_cast<std::uint32_t>(b));
  }
}

// Special values and the neighbourhoods of every regime change: the boundaries between the
// integers m of the reduction (x = (m + 1/2) ln2/8), the points where the result crosses a power
// of two (x = e ln2), the overflow and underflow thresholds, the clamping bounds, and zero.
std::vector<std::uint32_t> special_inputs() {
  std::vector<std::uint32_t> out = {
      0x00000000, 0x80000000, 0x7f800000, 0xff800000,  // zeros, infinities
      0x7fc00000, 0xffc00000, 0x7f800001, 0xff800001,  // quiet and signalling NaNs
      0x7fbfffff, 0x7fffffff, 0xffffffff, 0x7fc12345,  // NaN payloads
      0x00000001, 0x80000001, 0x007fffff, 0x807fffff,  // subnormals
      0x00800000, 0x80800000, 0x7f7fffff, 0xff7fffff,  // FLT_MIN, FLT_MAX
  };
  const long double ln2 = 0.693147180559945309417232121458176568L;
  for (int m = -1210; m <= 1040; ++m) add_neighbourhood(out, static_cast<float>((m + 0.5L) * ln2 / 8), 16);
  for (int e = -152; e <= 130; ++e) add_neighbourhood(out, static_cast<float>(e * ln2), 16);
  for (float anchor : {88.7228391f, 89.0f, -104.0f, -103.972077f, -103.278929f, -87.3365448f, 0.0f, -0.0f}) {
    add_neighbourhood(out, anchor, 300);
  }
  return out;
}

// Every length and alignment of a short array: a partial vector must compute the same bits as a
// whole one and must neither read nor write outside the array (guard values around it).
std::uint64_t check_tails(const std::vector<Isa>& isas, Stats& stats) {
  constexpr float kGuard = -12345.0f;
  std::uint64_t faults = 0;
  std::vector<float> x(80), want(80);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = -100.0f + 2.7f * static_cast<float>(i);
  kelvano::exp_floats(Isa::baseline, x.data(), want.data(), x.size());
  // The dispatching entry must run the code of the best target.
  std::vector<float> best(x.size());
  kelvano::exp_floats(x.data(), best.data(), x.size());
  if (std::memcmp(best.data(), want.data(), x.size() * sizeof(float)) != 0) {
    ++faults;
    stats.note("the dispatching exp_floats differs from the per-target code");
  }
  for (Isa isa : isas) {
    for (std::size_t offset = 0; offset < 4; ++offset) {
      for (std::size_t n = 0; n <= 40; ++n) {
        std::vector<float> y(x.size() + 2, kGuard);
        kelvano::exp_floats(isa, x.data() + offset, y.data() + 1 + offset, n);
        for (std::size_t i = 0; i < y.size(); ++i) {
          const bool inside = i >= 1 + offset && i < 1 + offset + n;
          const float expected = inside ? want[i - 1] : kGuard;
          if (to_bits(y[i]) != to_bits(expected)) {
            ++faults;
            char buf[120];
            std::snprintf(buf, sizeof buf, "%s: %zu elements at offset %zu: slot %zu holds %a", kelvano::isa_name(isa), n,
                          offset, i, y[i]);
            stats.note(buf);
          }
        }
      }
    }
  }
  return faults;
}

}  // namespace

int main(int argc, char** argv) {
  std::uint64_t stride = 4096;
  bool perturb = false;
  for (int a = 1; a < argc; ++a) {
    if (!std::strcmp(argv[a], "--stride") && a + 1 < argc) {
      stride = std::strtoull(argv[++a], nullptr, 10);
    } else if (!std::strcmp(argv[a], "--perturb")) {
      perturb = true;
    } else {
      std::fprintf(stderr, "usage: exp_check [--stride S] [--perturb]\n");
      return 2;
    }
  }
  if (stride == 0) stride = 1;

  std::vector<Isa> isas;
  for (Isa isa : kelvano::kIsas) {
    if (kelvano::cpu_supports(isa)) isas.push_back(isa);
  }
  const Checker checker(isas, perturb);
  const double start = omp_get_wtime();

  Stats total;
  const std::uint64_t tail_faults = check_tails(isas, total);
  const std::vector<std::uint32_t> specials = special_inputs();
  checker.run(specials, total);

  const std::uint64_t count = ((std::uint64_t{1} << 32) + stride - 1) / stride;
  const std::uint64_t chunks = (count + kChunk - 1) / kChunk;
#pragma omp parallel
  {
    Stats local;
    std::vector<std::uint32_t> inputs;
#pragma omp for schedule(dynamic)
    for (std::uint64_t c = 0; c < chunks; ++c) {
      inputs.clear();
      for (std::uint64_t i = c * kChunk; i < count && i < (c + 1) * kChunk; ++i) {
        inputs.push_back(static_cast<std::uint32_t>(i * stride));
      }
      checker.run(inputs, local);
    }
#pragma omp critical
    total.merge(local);
  }

  std::printf("checked %" PRIu64 " inputs (the 2^32 bit patterns at stride %" PRIu64 " and %zu special ones) in %.1f s on %d threads\n",
              total.checked, stride, specials.size(), omp_get_wtime() - start, omp_get_max_threads());
  std::printf("dispatch %s\n", kelvano::isa_name(kelvano::chosen_isa()));
  for (Isa isa : isas) {
    const Worst& w = total.worst[static_cast<int>(isa)];
    std::printf("max_ulp %s %.6f at x = %a (0x%08" PRIx32 ") -> %a\n", kelvano::isa_name(isa), w.error,
                from_bits(w.bits), w.bits, w.y);
    const Worst& wn = total.worst_normal[static_cast<int>(isa)];
    std::printf("  normal results: %.6f at x = %a (0x%08" PRIx32 ") -> %a\n", wn.error, from_bits(wn.bits), wn.bits,
                wn.y);
  }
  std::printf("violations %" PRIu64 "\ndisagreements %" PRIu64 "\nreference_faults %" PRIu64 "\ntail_faults %" PRIu64 "\n",
              total.violations, total.disagreements, total.reference_faults, tail_faults);
  for (const auto& n : total.notes) std::printf("  %s\n", n.c_str());
  const bool ok = total.violations == 0 && total.disagreements == 0 && total.reference_faults == 0 && tail_faults == 0;
  std::printf("RESULT %s\n", ok ? "ok" : "FAIL");
  return ok ? 0 : 1;
}
