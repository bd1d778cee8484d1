// Checks every operation of the vector layer on every target this CPU runs against plain C++ on
// special and ordinary values, with an array length that leaves a partial vector. Exits 1 and
// names the first mismatches if any target differs. Where two float operands are NaN, IEEE does
// not say which payload survives, so there any NaN is accepted.
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "simd/dispatch.h"
#include "simd_ops.h"

// foreach_target.h compiles this body once per target; KELVANO_PER_TARGET below gathers the
// simd_ops_entry each compilation defines.
#define KELVANO_TARGET_BODY "simd_ops_body.h"
#include "simd/foreach_target.h"

namespace {

using simd_ops::Op;

// Checks compare bit patterns, so NaN payloads and the sign of zero count, which == on floats
// would ignore.
std::int32_t bits(float f) { return std::bit_cast<std::int32_t>(f); }
float from_bits(std::int32_t i) { return std::bit_cast<float>(i); }
// Comparison ops are expected to give 1.0f for true and 0.0f for false.
float flag(bool b) { return b ? 1.0f : 0.0f; }
// Integer results are computed in int64 so the reference never overflows a signed type, then
// wrapped to 32 bits: 2^31 becomes INT32_MIN.
std::int32_t wrap(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// The plain C++ meaning of each operation (simd.h's contract).
float reference(int op, float x, float y, float z) {
  // Integer ops read the same lanes as raw int32 bit patterns.
  const std::int32_t xi = bits(x), yi = bits(y);
  switch (op) {
    case Op::kAdd: return x + y;
    case Op::kSub: return x - y;
    case Op::kMul: return x * y;
    case Op::kDiv: return x / y;
    // Only the sign bit flips, so 0 becomes -0 and a NaN keeps its payload.
    case Op::kNeg: return from_bits(xi ^ INT32_MIN);
    case Op::kFma: return std::fma(x, y, z);
    // A false comparison picks y, so min(NaN, 1) gives 1, min(1, NaN) gives NaN, and min(-0, 0)
    // gives 0.
    case Op::kMin: return x < y ? x : y;
    case Op::kMax: return x > y ? x : y;
    // A NaN x fails the comparison and passes through unchanged.
    case Op::kAtMost: return simd_ops::kUpperBound < x ? simd_ops::kUpperBound : x;
    case Op::kAtLeast: return simd_ops::kLowerBound > x ? simd_ops::kLowerBound : x;
    case Op::kLt: return flag(x < y);
    case Op::kLe: return flag(x <= y);
    case Op::kGt: return flag(x > y);
    case Op::kGe: return flag(x >= y);
    case Op::kEq: return flag(x == y);
    case Op::kNe: return flag(x != y);
    // Only a z below zero picks x; -0 and NaN pick y.
    case Op::kSelect: return z < 0.0f ? x : y;
    // In the default rounding mode ties go to even: 2.5 gives 2, -2.5 gives -2, 0.5 gives 0.
    case Op::kRound: return std::nearbyint(x);
    // The x86 conversion: out-of-range values and NaN give INT32_MIN.
    case Op::kToInt: return from_bits(std::isnan(x) || std::fabs(x) >= 0x1p31f ? INT32_MIN
                                                                               : static_cast<std::int32_t>(std::nearbyint(x)));
    // Truncation: -7.25 gives -7, while 2147483520, the largest float below 2^31, converts
    // exactly.
    case Op::kToIntTowardZero: return from_bits(std::isnan(x) || std::fabs(x) >= 0x1p31f ? INT32_MIN
                                                                                         : static_cast<std::int32_t>(x));
    // Only this op converts y rather than x, reading y's bits as an int32.
    case Op::kToFloat: return static_cast<float>(yi);
    case Op::kIntAdd: return from_bits(wrap(std::int64_t{xi} + yi));
    case Op::kIntSub: return from_bits(wrap(std::int64_t{xi} - yi));
    case Op::kIntMul: return from_bits(wrap(std::int64_t{xi} * yi));
    case Op::kIntAnd: return from_bits(xi & yi);
    case Op::kIntOr: return from_bits(xi | yi);
    case Op::kIntXor: return from_bits(xi ^ yi);
    // Shifting as unsigned inside int64 avoids a signed overflow: 0x20000000 << 3 is 2^32, which
    // wraps to 0.
    case Op::kShl: return from_bits(wrap(static_cast<std::int64_t>(static_cast<std::uint32_t>(xi)) << 3));
    // An arithmetic shift copies the sign bit in, while the logical shift below fills with zeros.
    case Op::kShr: return from_bits(xi >> 3);
    case Op::kShrLogical: return from_bits(static_cast<std::int32_t>(static_cast<std::uint32_t>(xi) >> 3));
    case Op::kIntLt: return flag(xi < yi);
    case Op::kIntGt: return flag(xi > yi);
    case Op::kIntEq: return flag(xi == yi);
    case Op::kIntMin: return from_bits(xi < yi ? xi : yi);
    case Op::kIntMax: return from_bits(xi > yi ? xi : yi);
    case Op::kIntSelect: return from_bits(z < 0.0f ? xi : yi);
    // Masking to the low three bits keeps the index in 0..7 for any input pattern.
    case Op::kLookup: return simd_ops::kTable[xi & 7];
    default: return NAN;
  }
}

// Relies on the Op order, in which every op up to kAtLeast yields a float; the relaxed NaN rule
// applies only to these ops.
bool float_valued(int op) {
  return op <= Op::kAtLeast || op == Op::kSelect || op == Op::kRound || op == Op::kToFloat || op == Op::kLookup;
}

}  // namespace

int main() {
  // The specials cover signed zeros, rounding ties, NaN payloads including a signalling one,
  // subnormals, the float extremes and both sides of the 2^31 conversion edge.
  const std::vector<float> specials = {0.0f, -0.0f, 1.0f, -1.0f, 0.5f, 1.5f, 2.5f, -0.5f, -2.5f, 3.0f,
                                       INFINITY, -INFINITY, NAN, -NAN, from_bits(0x7fc12345), from_bits(0x7f800001),
                                       1e-45f, -1e-45f, 1e-40f, 1.17549435e-38f, 3.4028235e38f, -3.4028235e38f,
                                       0x1p31f, -0x1p31f, 2147483520.0f, 8388608.5f, 12582912.0f, 1e20f, -7.25f, 0.1f};
  // a and b take all 30 x 30 ordered pairs of specials, and c steps through the specials by 7
  // places per element.
  std::vector<float> a, b, c;
  for (float x : specials) {
    for (float y : specials) {
      a.push_back(x);
      b.push_back(y);
      c.push_back(specials[(a.size() * 7) % specials.size()]);
    }
  }
  for (int i = 0; i < 103; ++i) {  // ordinary values; 1003 elements in all leave a partial vector
    a.push_back(std::ldexp(1.0f + i * 0.37f, i % 40 - 20) * (i % 3 ? 1 : -1));
    b.push_back(std::ldexp(1.0f + i * 0.11f, 10 - i % 25) * (i % 5 ? -1 : 1));
    c.push_back(i * 0.25f - 12.0f);
  }
  const std::size_t n = a.size();

  // The table holds one routine per target, and of(isa) selects the routine for a given target.
  constexpr auto routines = KELVANO_PER_TARGET(simd_ops_entry);
  int mismatches = 0;
  for (const kelvano::Isa isa : kelvano::kIsas) {
    if (!kelvano::cpu_supports(isa)) continue;
    // The results of each op sit back to back at op * n + i, followed by one sentinel slot that
    // must keep -12345.
    std::vector<float> out(Op::kOpCount * n + 1, -12345.0f);
    routines.of(isa).apply(a.data(), b.data(), c.data(), out.data(), n);
    if (bits(out.back()) != bits(-12345.0f)) {
      std::printf("%s wrote past the end\n", kelvano::isa_name(isa));
      ++mismatches;
    }
    for (int op = 0; op < Op::kOpCount; ++op) {
      for (std::size_t i = 0; i < n; ++i) {
        const float got = out[op * n + i], want = reference(op, a[i], b[i], c[i]);
        // Of the ops checked here, only kFma reads c as a float operand, so c counts only for that
        // op.
        const int nan_operands = std::isnan(a[i]) + std::isnan(b[i]) + (op == Op::kFma && std::isnan(c[i]));
        // at_most and at_least may quieten a signalling NaN.
        const bool quieted = (op == Op::kAtMost || op == Op::kAtLeast) && std::isnan(want) &&
                             bits(got) == (bits(want) | 0x00400000);
        // With two NaN operands, NAN + 0x7fc12345 may carry either payload, so any NaN is
        // accepted.
        const bool same = bits(got) == bits(want) || quieted ||
                          (float_valued(op) && nan_operands >= 2 && std::isnan(got) && std::isnan(want));
        // Every mismatch is counted, but only the first 20 are printed.
        if (!same && ++mismatches <= 20) {
          std::printf("%s op %d: a = %a, b = %a, c = %a gives 0x%08" PRIx32 ", expected 0x%08" PRIx32 "\n",
                      kelvano::isa_name(isa), op, a[i], b[i], c[i], static_cast<std::uint32_t>(bits(got)),
                      static_cast<std::uint32_t>(bits(want)));
        }
      }
    }
    std::printf("checked %s: %d ops x %zu elements\n", kelvano::isa_name(isa), int(Op::kOpCount), n);
  }
  // Gather and scatter through a permutation, over a length that leaves a partial vector; the
  // element past the end must stay untouched.
  std::vector<std::int32_t> table(n), index(n), values(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The product wraps mod 2^32 before the cast to int32.
    table[i] = static_cast<std::int32_t>(i * 2654435761u);
    // Since index is a permutation, each slot is gathered from once and scattered into once, so no
    // two writes collide.
    index[i] = static_cast<std::int32_t>((i * 389) % n);  // 389 and 1003 are coprime
    values[i] = static_cast<std::int32_t>(i) - 500;
  }
  for (const kelvano::Isa isa : kelvano::kIsas) {
    if (!kelvano::cpu_supports(isa)) continue;
    std::vector<std::int32_t> gathered(n + 1, -7), scattered(n + 1, -7);
    routines.of(isa).gather_scatter(table.data(), index.data(), values.data(), gathered.data(), scattered.data(), n);
    // A changed sentinel slot adds one wrong element.
    int wrong = gathered[n] != -7 || scattered[n] != -7;
    for (std::size_t i = 0; i < n; ++i) {
      wrong += gathered[i] != table[index[i]];
      wrong += scattered[index[i]] != values[i];
    }
    if (wrong) std::printf("%s gather/scatter: %d wrong elements\n", kelvano::isa_name(isa), wrong);
    mismatches += wrong;
    std::printf("checked %s: gather and scatter of %zu elements\n", kelvano::isa_name(isa), n);
  }
  std::printf("mismatches %d\n", mismatches);
  return mismatches ? 1 : 0;
}
