// The baseline target of the vector layer: part of simd.h, which holds the contract. Four lanes of
// the compiler's vector types and plain C++, with no intrinsics, so it builds for any CPU: it
// runs on x86-64 without AVX2 (as SSE2) and on any architecture without a target of its own.
#pragma once

namespace kelvano::simd {

namespace baseline_detail {

inline constexpr std::size_t kLanes = 4;

using Floats = KELVANO_VECTOR(float, 16);
using Ints = KELVANO_VECTOR(std::int32_t, 16);
using Words = KELVANO_VECTOR(std::uint32_t, 16);
// The four lanes in double are kept as two vectors of two (no vector kept here is wider than 16
// bytes, the width every target has); conversions go through a vector of four doubles, which the
// compiler lowers to one instruction per half.
using Doubles = KELVANO_VECTOR(double, 16);
using Quad = KELVANO_VECTOR(double, 32);
using DoubleWords = KELVANO_VECTOR(std::int32_t, 16);  // two per double, the low one first

// The vector {f(0), f(1), ...} of type V, built in registers rather than lane by lane in memory.
template <class V, class Lane>
KELVANO_INLINE V lanes_of(Lane&& f) {
  return [&]<std::size_t... l>(std::index_sequence<l...>) { return V{f(l)...}; }(std::make_index_sequence<kLanes>{});
}

// a * b + c rounded once to float32, through double: the product is exact in double, the sum
// rounded to double is then rounded to float32 with the last bit of the double set when the
// double sum was inexact (rounding to odd), which makes the two roundings one.
[[gnu::noinline, gnu::cold]] inline float fma_exact(float a, float b, float c) {
  const double p = static_cast<double>(a) * static_cast<double>(b), s = p + static_cast<double>(c);
  // A NaN addend beside a product that is invalid (inf * 0) is the NaN the instructions return.
  if (std::isnan(c) && !std::isnan(a) && !std::isnan(b)) return c + c;
  // The rounding error of the sum (Knuth's two-sum, exact barring overflow).
  const double b_part = s - p, error = (p - (s - b_part)) + (static_cast<double>(c) - b_part);
  if (error == 0.0 || !std::isfinite(s)) return static_cast<float>(s);
  auto bits = std::bit_cast<std::uint64_t>(s);
  // s was rounded away from zero when the error points back toward zero: step back once, which
  // gives the value truncated toward zero; then mark it inexact.
  if ((error < 0.0) != (s < 0.0)) bits -= 1;
  return static_cast<float>(std::bit_cast<double>(bits | 1u));
}

struct Halves {
  Doubles low, high;  // lanes 0-1 and 2-3

  friend KELVANO_INLINE Halves operator+(Halves a, Halves b) { return {a.low + b.low, a.high + b.high}; }
  friend KELVANO_INLINE Halves operator-(Halves a, Halves b) { return {a.low - b.low, a.high - b.high}; }
  friend KELVANO_INLINE Halves operator*(Halves a, Halves b) { return {a.low * b.low, a.high * b.high}; }
};

KELVANO_INLINE Halves widen(Floats v) {
  const Quad d = KELVANO_CONVERT_VECTOR(v, Quad);
  return {KELVANO_SHUFFLE_VECTOR(d, d, 0, 1), KELVANO_SHUFFLE_VECTOR(d, d, 2, 3)};
}

KELVANO_INLINE Floats narrow(Halves h) {
  return KELVANO_CONVERT_VECTOR(KELVANO_SHUFFLE_VECTOR(h.low, h.high, 0, 1, 2, 3), Floats);
}

// a * b + c in double: the product is exact, the sum rounds once.
KELVANO_INLINE Halves sum_in_double(Floats a, Floats b, Floats c) { return widen(a) * widen(b) + widen(c); }

// a * b + c computed in double and rounded to float32: the fused multiply-add except where that
// double lies halfway between two floats (or in the subnormal range, whose halfway points are
// coarser), where rounding twice may differ from rounding once.
KELVANO_INLINE Floats rounded_twice(Floats a, Floats b, Floats c) {
  return narrow(sum_in_double(a, b, c));
}

// The fused multiply-add of every lane. Without an fma instruction: rounded_twice, with the lanes
// where it may differ redone exactly. Those are the lanes whose double sum has 29 low mantissa
// bits (all in its low word) 1000...0, and those whose result is not a normal float (zero or
// subnormal, or NaN, whose payload the instruction chooses); they are rare.
KELVANO_INLINE Floats fused_multiply_add(Floats a, Floats b, Floats c) {
#if KELVANO_HAS_FAST_FMAF
  return lanes_of<Floats>([&](std::size_t l) { return std::fma(a[l], b[l], c[l]); });
#else
  const Halves sum = sum_in_double(a, b, c);
  Floats r = narrow(sum);
  const Ints low_words = KELVANO_SHUFFLE_VECTOR(std::bit_cast<DoubleWords>(sum.low), std::bit_cast<DoubleWords>(sum.high), 0, 2, 4, 6);
  const Ints magnitude = std::bit_cast<Ints>(r) & 0x7fffffff;
  const Ints doubtful = ((low_words & 0x1fffffff) == 0x10000000) | (magnitude < 0x00800000) | (magnitude > 0x7f800000);
  bool any = false;
  for (std::size_t l = 0; l < kLanes; ++l) any = any || doubtful[l] != 0;
  if (any) [[unlikely]] {
    for (std::size_t l = 0; l < kLanes; ++l) r[l] = fma_exact(a[l], b[l], c[l]);
  }
  return r;
#endif
}

}  // namespace baseline_detail

struct Baseline {
  static constexpr std::size_t lanes = baseline_detail::kLanes;
  static constexpr bool has_scalef = false;

  struct F {
    baseline_detail::Floats v;
    friend KELVANO_INLINE F operator+(F a, F b) { return {a.v + b.v}; }
    friend KELVANO_INLINE F operator-(F a, F b) { return {a.v - b.v}; }
    friend KELVANO_INLINE F operator*(F a, F b) { return {a.v * b.v}; }
    friend KELVANO_INLINE F operator/(F a, F b) { return {a.v / b.v}; }
    friend KELVANO_INLINE F operator-(F a) {
      return {std::bit_cast<baseline_detail::Floats>(std::bit_cast<baseline_detail::Words>(a.v) ^ 0x80000000u)};
    }
  };
  // All ones in the lanes that are set.
  struct M {
    baseline_detail::Ints v;
  };
  struct I {
    baseline_detail::Ints v;
    // Through unsigned lanes, so that overflow wraps instead of being undefined.
    friend KELVANO_INLINE I operator+(I a, I b) { return from_words(words(a) + words(b)); }
    friend KELVANO_INLINE I operator-(I a, I b) { return from_words(words(a) - words(b)); }
    friend KELVANO_INLINE I operator*(I a, I b) { return from_words(words(a) * words(b)); }
    friend KELVANO_INLINE I operator&(I a, I b) { return {a.v & b.v}; }
    friend KELVANO_INLINE I operator|(I a, I b) { return {a.v | b.v}; }
    friend KELVANO_INLINE I operator^(I a, I b) { return {a.v ^ b.v}; }
    friend KELVANO_INLINE M operator<(I a, I b) { return {a.v < b.v}; }
    friend KELVANO_INLINE M operator>(I a, I b) { return {a.v > b.v}; }
    friend KELVANO_INLINE M operator==(I a, I b) { return {a.v == b.v}; }
    static KELVANO_INLINE baseline_detail::Words words(I i) { return std::bit_cast<baseline_detail::Words>(i.v); }
    static KELVANO_INLINE I from_words(baseline_detail::Words w) { return {std::bit_cast<baseline_detail::Ints>(w)}; }
  };
  struct Part {
    std::size_t n;
  };
  using Table8 = const float*;

  static KELVANO_INLINE Part part(std::size_t n) { return {n}; }
  static KELVANO_INLINE F load(const float* p, Full) {
    F r;
    std::memcpy(&r.v, p, sizeof r.v);
    return r;
  }
  static KELVANO_INLINE F load(const float* p, Part m) {
    F r{};
    for (std::size_t l = 0; l < m.n; ++l) r.v[l] = p[l];
    return r;
  }
  static KELVANO_INLINE void store(float* p, F v, Full) { std::memcpy(p, &v.v, sizeof v.v); }
  static KELVANO_INLINE void store(float* p, F v, Part m) {
    for (std::size_t l = 0; l < m.n; ++l) p[l] = v.v[l];
  }
  // Not 0 + x, which would turn -0 into +0.
  static KELVANO_INLINE F set(float x) { return {baseline_detail::lanes_of<baseline_detail::Floats>([x](std::size_t) { return x; })}; }
  static KELVANO_INLINE I set_int(std::int32_t i) { return {baseline_detail::lanes_of<baseline_detail::Ints>([i](std::size_t) { return i; })}; }

  static KELVANO_INLINE F fma(F a, F b, F c) { return {baseline_detail::fused_multiply_add(a.v, b.v, c.v)}; }
#if KELVANO_HAS_FAST_FMAF
  static KELVANO_INLINE F fma_in_exp(F a, F b, F c) { return fma(a, b, c); }
#else
  static KELVANO_INLINE F fma_in_exp(F a, F b, F c) { return {baseline_detail::rounded_twice(a.v, b.v, c.v)}; }

  // The chain of vecmath.h's exponential (see exp_detail::InFloats there for the operations) in
  // double lanes, where every product of two floats is exact. fma rounds the sum to double and
  // then to float32 where it stands, as rounded_twice does, without converting back and forth
  // between one step and the next. fma_near<e> adds 2^(e+29) - 2^e to the sum: near 2^e that
  // moves it next to 2^(e+29), where the spacing of doubles is float32's spacing near 2^e times
  // 1 (above) or 1/2 (below), so the sum's one rounding is the fused multiply-add's own (ties to
  // even, the shift being an even number of either spacing), and removing the shift is exact.
  struct ExpChain {
    baseline_detail::Halves v;

    static KELVANO_INLINE ExpChain of(F f) { return {baseline_detail::widen(f.v)}; }
    static KELVANO_INLINE ExpChain set(float x) { return {halves(x)}; }
    // Reads the table's entries in double (made once, at compile time), not t's floats.
    template <const float (&table)[8]>
    static KELVANO_INLINE ExpChain lookup(Table8, I i) {
      const auto entry = [&](std::size_t l) { return in_double<table>[i.v[l] & 7]; };
      return {{baseline_detail::Doubles{entry(0), entry(1)}, baseline_detail::Doubles{entry(2), entry(3)}}};
    }
    static KELVANO_INLINE ExpChain fma(ExpChain a, ExpChain b, ExpChain c) {
      const baseline_detail::Halves sum = a.v * b.v + c.v;
      return {{to_float_precision(sum.low), to_float_precision(sum.high)}};
    }
    static KELVANO_INLINE ExpChain fma_exact(ExpChain a, ExpChain b, ExpChain c) { return {a.v * b.v + c.v}; }
    template <int e>
    static KELVANO_INLINE ExpChain fma_near(ExpChain a, ExpChain b, float c) {
      return {shifted_sum<e>(a, b, c) - halves(shift<e>)};
    }
    static KELVANO_INLINE F fma_to_float(ExpChain a, ExpChain b, ExpChain c) { return {baseline_detail::narrow(a.v * b.v + c.v)}; }
    // z = x * scale + shifter rounded as in fma_near<23>: the shifted sum, 2^52 + (z - 2^23), then
    // holds z's 23 low bits in its low word, as z's float32 bits do.
    static KELVANO_INLINE std::pair<ExpChain, I> reduce(ExpChain x, float scale, float shifter) {
      const baseline_detail::Halves z = shifted_sum<23>(x, set(scale), shifter);
      const I bits{KELVANO_SHUFFLE_VECTOR(std::bit_cast<baseline_detail::DoubleWords>(z.low),
                                          std::bit_cast<baseline_detail::DoubleWords>(z.high), 0, 2, 4, 6)};
      return {{z - halves(shift<23> + shifter)}, bits};
    }

   private:
    template <const float (&table)[8]>
    static constexpr double in_double[8] = {table[0], table[1], table[2], table[3], table[4], table[5], table[6], table[7]};
    template <int e>
    static constexpr double power_of_two = e >= 0 ? double(1ull << e) : 1.0 / double(1ull << -e);
    template <int e>
    static constexpr double shift = power_of_two<e + 29> - power_of_two<e>;

    static KELVANO_INLINE baseline_detail::Halves halves(double x) { return {baseline_detail::Doubles{x, x}, baseline_detail::Doubles{x, x}}; }
    // a * b + c + shift<e> rounded once (c + shift<e> is exact for a float c in [2^e, 2^(e+1))).
    template <int e>
    static KELVANO_INLINE baseline_detail::Halves shifted_sum(ExpChain a, ExpChain b, float c) {
      return a.v * b.v + halves(c + shift<e>);
    }

    // d rounded to 24 bits, ties to even: Veltkamp's splitting with 2^(53-24) + 1. For a double
    // in the range of normal floats that is the float32 rounding, in three operations on the
    // double lanes rather than two conversions, each with a shuffle.
    static KELVANO_INLINE baseline_detail::Doubles to_float_precision(baseline_detail::Doubles d) {
      const baseline_detail::Doubles scaled = d * (0x1p29 + 1);
      return scaled - (scaled - d);
    }
  };
#endif
  static KELVANO_INLINE F select(M m, F yes, F no) { return from_bits(select(m, bits(yes), bits(no))); }
  static KELVANO_INLINE I select(M m, I yes, I no) { return {(m.v & yes.v) | (~m.v & no.v)}; }
  static KELVANO_INLINE F min(F a, F b) { return select(M{a.v < b.v}, a, b); }
  static KELVANO_INLINE F max(F a, F b) { return select(M{a.v > b.v}, a, b); }
  static KELVANO_INLINE F at_most(F bound, F x) { return min(bound, x); }
  static KELVANO_INLINE F at_least(F bound, F x) { return max(bound, x); }
  static KELVANO_INLINE I min(I a, I b) { return select(a < b, a, b); }
  static KELVANO_INLINE I max(I a, I b) { return select(a > b, a, b); }
  // Below 2^23, adding and removing 2^23 rounds the magnitude to an integer, ties to even; from
  // 2^23 on every float is one. The sign is put back so that -0.3 gives -0, and a NaN made quiet.
  static KELVANO_INLINE F round(F v) {
    const I magnitude = bits(v) & set_int(0x7fffffff);
    const F rounded = (from_bits(magnitude) + set(0x1p23f)) - set(0x1p23f);
    const F signed_rounded = from_bits(bits(rounded) | (bits(v) & set_int(INT32_MIN)));
    const F big_or_nan = select(M{v.v != v.v}, v + v, v);
    return select(magnitude < set_int(0x4b000000), signed_rounded, big_or_nan);
  }
  static KELVANO_INLINE I to_int(F v) { return to_int_toward_zero(round(v)); }
  // The conversion is only defined within the int32 range: other lanes convert 0 and are
  // replaced.
  static KELVANO_INLINE I to_int_toward_zero(F v) {
    const M in_range{(bits(v) & set_int(0x7fffffff)).v < set_int(0x4f000000).v};
    const F safe = select(in_range, v, set(0.0f));
    return select(in_range, I{KELVANO_CONVERT_VECTOR(safe.v, baseline_detail::Ints)}, set_int(INT32_MIN));
  }
  static KELVANO_INLINE F to_float(I i) { return {KELVANO_CONVERT_VECTOR(i.v, baseline_detail::Floats)}; }
  static KELVANO_INLINE I bits(F v) { return {std::bit_cast<baseline_detail::Ints>(v.v)}; }
  static KELVANO_INLINE F from_bits(I i) { return {std::bit_cast<baseline_detail::Floats>(i.v)}; }
  template <int n>
  static KELVANO_INLINE I shl(I i) { return I::from_words(I::words(i) << n); }
  template <int n>
  static KELVANO_INLINE I shr(I i) { return {i.v >> n}; }
  template <int n>
  static KELVANO_INLINE I shr_logical(I i) { return I::from_words(I::words(i) >> n); }
  static KELVANO_INLINE Table8 table8(const float* entries) { return entries; }
  static KELVANO_INLINE F lookup(Table8 t, I i) {
    return {baseline_detail::lanes_of<baseline_detail::Floats>([&](std::size_t l) { return t[i.v[l] & 7]; })};
  }
  static KELVANO_INLINE I load_int(const std::int32_t* p, Full) {
    I r;
    std::memcpy(&r.v, p, sizeof r.v);
    return r;
  }
  static KELVANO_INLINE I load_int(const std::int32_t* p, Part m) {
    I r{};
    for (std::size_t l = 0; l < m.n; ++l) r.v[l] = p[l];
    return r;
  }
  static KELVANO_INLINE std::uint32_t mask_bits(M m) {
    std::uint32_t b = 0;
    for (std::size_t l = 0; l < lanes; ++l) b |= (static_cast<std::uint32_t>(m.v[l]) & 1u) << l;
    return b;
  }
  static KELVANO_INLINE M mask_of(Full) { return {baseline_detail::Ints{} - 1}; }
  static KELVANO_INLINE M mask_of(Part m) {
    const auto lane = baseline_detail::lanes_of<baseline_detail::Ints>([](std::size_t l) { return static_cast<std::int32_t>(l); });
    return {lane < static_cast<std::int32_t>(m.n)};
  }
  static KELVANO_INLINE M both(M a, M b) { return {a.v & b.v}; }
  static KELVANO_INLINE float reduce_min(F v) {
    float r = v.v[0];
    for (std::size_t l = 1; l < lanes; ++l) r = v.v[l] < r ? v.v[l] : r;
    return r;
  }
  static KELVANO_INLINE float reduce_max(F v) {
    float r = v.v[0];
    for (std::size_t l = 1; l < lanes; ++l) r = v.v[l] > r ? v.v[l] : r;
    return r;
  }
  static KELVANO_INLINE std::uint32_t lane_bits(Full) { return (1u << lanes) - 1u; }
  static KELVANO_INLINE std::uint32_t lane_bits(Part m) { return (1u << m.n) - 1u; }
  static KELVANO_INLINE std::size_t compress_indices(std::uint32_t bits, std::int32_t first, std::int32_t* out) {
    std::size_t n = 0;
    for (; bits != 0; bits &= bits - 1) out[n++] = first + std::countr_zero(bits);
    return n;
  }
  static KELVANO_INLINE I gather(const AnyInt32* p, I i, Full) {
    I r;
    for (std::size_t l = 0; l < lanes; ++l) r.v[l] = p[i.v[l]];
    return r;
  }
  static KELVANO_INLINE I gather(const AnyInt32* p, I i, Part m) {
    I r{};
    for (std::size_t l = 0; l < m.n; ++l) r.v[l] = p[i.v[l]];
    return r;
  }
  static KELVANO_INLINE void scatter(AnyInt32* p, I i, I v, Full) { scatter(p, i, v, Part{lanes}); }
  static KELVANO_INLINE void scatter(AnyInt32* p, I i, I v, Part m) {
    for (std::size_t l = 0; l < m.n; ++l) p[i.v[l]] = v.v[l];
  }
};

KELVANO_INLINE Baseline::M operator<(Baseline::F a, Baseline::F b) { return {a.v < b.v}; }
KELVANO_INLINE Baseline::M operator<=(Baseline::F a, Baseline::F b) { return {a.v <= b.v}; }
KELVANO_INLINE Baseline::M operator>(Baseline::F a, Baseline::F b) { return {a.v > b.v}; }
KELVANO_INLINE Baseline::M operator>=(Baseline::F a, Baseline::F b) { return {a.v >= b.v}; }
KELVANO_INLINE Baseline::M operator==(Baseline::F a, Baseline::F b) { return {a.v == b.v}; }
KELVANO_INLINE Baseline::M operator!=(Baseline::F a, Baseline::F b) { return {a.v != b.v}; }

}  // namespace kelvano::simd
