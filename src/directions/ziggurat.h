// Standard normal values from the 64-bit draws of a ChaChaStream by a 256-layer ziggurat.
// Everything is float64 with every operation rounded on its own (the build forbids contraction),
// so that each accept or reject decision, and so every value, is reproducible bit for bit.
#pragma once

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "directions/random_source.h"

namespace kelvano {

// Layer edges x[0 .. 256], falling from x[0] (the base layer's width, tail included) through
// x[1] = r to x[256] = 0, and the density f(x) = exp(-x^2 / 2) at each edge in f[0 .. 256].
struct ZigguratTables {
  std::array<double, 257> x;
  std::array<double, 257> f;
};

// Built on first use (thread-safe) and kept for the process.
const ZigguratTables& ziggurat_tables();

// The start of the tail, x[1].
inline constexpr double kZigguratR = 3.654152885361009;

// A value beyond the base layer's edge r, on the negative side when `negative`.
[[gnu::cold]] double normal_tail(ChaChaStream& rng, bool negative);

inline double standard_normal(ChaChaStream& rng, const ZigguratTables& t) {
  for (;;) {
    // The low 8 bits pick the layer; the top 52 bits make u in [-1, 1) through the float64 with
    // exponent 1 (a value in [2, 4)).
    const std::uint64_t v = rng.next_u64();
    const std::size_t i = v & 0xff;
    const double u = std::bit_cast<double>((v >> 12) | 0x4000000000000000u) - 3.0;
    const double x = u * t.x[i];
    if (std::abs(x) < t.x[i + 1]) return x;
    if (i == 0) return normal_tail(rng, u < 0.0);
    const double w = static_cast<double>(rng.next_u64() >> 11) * 0x1p-53;
    if (std::exp((x * x) * -0.5) > w * (t.f[i] - t.f[i + 1]) + t.f[i + 1]) return x;
  }
}

}  // namespace kelvano
