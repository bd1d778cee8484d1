#include "directions/ziggurat.h"

namespace kelvano {

namespace {

double density(double x) { return std::exp((x * x) * -0.5); }

ZigguratTables build_tables() {
  // v is the area of every layer (the base layer's with its tail).
  constexpr double v = 0.00492867323399;
  ZigguratTables t;
  t.x[0] = v / density(kZigguratR);
  t.x[1] = kZigguratR;
  for (std::size_t i = 2; i < 256; ++i) {
    t.x[i] = std::sqrt(-2.0 * std::log(v / t.x[i - 1] + density(t.x[i - 1])));
  }
  t.x[256] = 0.0;
  for (std::size_t i = 0; i <= 256; ++i) t.f[i] = density(t.x[i]);
  // The published table holds these three densities a few units in the last place away
  // from what the rule gives; they are set to the table's values so that every accept or reject
  // decision follows the table.
  t.f[0] = 0x1.f4a946f0d1e21p-12;
  t.f[3] = 0x1.08a1f03b0d9d7p-8;
  t.f[94] = 0x1.a6b7e0b1996dfp-3;
  return t;
}

// The open-interval uniform value of a draw: the top 52 bits as a float64 in [1, 2), less
// 1 - 2^-53, so that 0 (whose logarithm the tail takes) cannot occur.
double open_uniform(std::uint64_t bits) {
  return std::bit_cast<double>((bits >> 12) | 0x3ff0000000000000u) - 0.9999999999999999;
}

}  // namespace

const ZigguratTables& ziggurat_tables() {
  static const ZigguratTables tables = build_tables();
  return tables;
}

double normal_tail(ChaChaStream& rng, bool negative) {
  // Marsaglia's tail method: x = ln(a) / r is exponential, accepted with probability
  // exp(-x^2 / 2) through the second uniform.
  double xt;
  for (;;) {
    const double a = open_uniform(rng.next_u64());
    const double b = open_uniform(rng.next_u64());
    xt = std::log(a) / kZigguratR;
    const double yt = std::log(b) * -2.0;
    if (xt * xt <= yt) break;
  }
  return negative ? xt - kZigguratR : kZigguratR - xt;
}

}  // namespace kelvano
