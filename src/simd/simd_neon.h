// The aarch64 target of the vector layer, four lanes of NEON: part of simd.h, which holds the
// contract. NEON belongs to every aarch64 CPU, so no target region is needed. Where an instruction
// means something else than the contract (min and max with NaN or zeros of both signs, float to
// integer conversions out of range, partial loads), the operation is built from exact ones.
#pragma once

#include <arm_neon.h>

namespace kelvano::simd {

struct Neon {
  static constexpr std::size_t lanes = 4;
  static constexpr bool has_scalef = false;

  struct F {
    float32x4_t v;
    friend KELVANO_INLINE F operator+(F a, F b) { return {vaddq_f32(a.v, b.v)}; }
    friend KELVANO_INLINE F operator-(F a, F b) { return {vsubq_f32(a.v, b.v)}; }
    friend KELVANO_INLINE F operator*(F a, F b) { return {vmulq_f32(a.v, b.v)}; }
    friend KELVANO_INLINE F operator/(F a, F b) { return {vdivq_f32(a.v, b.v)}; }
    friend KELVANO_INLINE F operator-(F a) { return {vnegq_f32(a.v)}; }
  };
  // All ones in the lanes that are set.
  struct M {
    uint32x4_t v;
  };
  struct I {
    int32x4_t v;
    friend KELVANO_INLINE I operator+(I a, I b) { return {vaddq_s32(a.v, b.v)}; }
    friend KELVANO_INLINE I operator-(I a, I b) { return {vsubq_s32(a.v, b.v)}; }
    friend KELVANO_INLINE I operator*(I a, I b) { return {vmulq_s32(a.v, b.v)}; }
    friend KELVANO_INLINE I operator&(I a, I b) { return {vandq_s32(a.v, b.v)}; }
    friend KELVANO_INLINE I operator|(I a, I b) { return {vorrq_s32(a.v, b.v)}; }
    friend KELVANO_INLINE I operator^(I a, I b) { return {veorq_s32(a.v, b.v)}; }
  };
  struct Part {
    std::size_t n;
  };
  // The eight entries as two registers, for a table lookup by bytes.
  using Table8 = uint8x16x2_t;

  static KELVANO_INLINE Part part(std::size_t n) { return {n}; }
  static KELVANO_INLINE F load(const float* p, Full) { return {vld1q_f32(p)}; }
  // NEON has no masked load: the active lanes are copied first, so nothing past them is read.
  static KELVANO_INLINE F load(const float* p, Part m) {
    float lane[4] = {0.0f, 0.0f, 0.0f, 0.0f};
    for (std::size_t l = 0; l < m.n; ++l) lane[l] = p[l];
    return {vld1q_f32(lane)};
  }
  static KELVANO_INLINE void store(float* p, F v, Full) { vst1q_f32(p, v.v); }
  static KELVANO_INLINE void store(float* p, F v, Part m) {
    float lane[4];
    vst1q_f32(lane, v.v);
    for (std::size_t l = 0; l < m.n; ++l) p[l] = lane[l];
  }
  static KELVANO_INLINE F set(float x) { return {vdupq_n_f32(x)}; }
  static KELVANO_INLINE I set_int(std::int32_t i) { return {vdupq_n_s32(i)}; }

  static KELVANO_INLINE F fma(F a, F b, F c) { return {vfmaq_f32(c.v, a.v, b.v)}; }
  static KELVANO_INLINE F fma_in_exp(F a, F b, F c) { return fma(a, b, c); }
  static KELVANO_INLINE F select(M m, F yes, F no) { return {vbslq_f32(m.v, yes.v, no.v)}; }
  static KELVANO_INLINE I select(M m, I yes, I no) { return {vbslq_s32(m.v, yes.v, no.v)}; }
  // fmin and fmax return NaN for a NaN operand and order -0 below +0; the contract's min and max
  // are the x86 ones, a comparison and a select.
  static KELVANO_INLINE F min(F a, F b) { return select(M{vcltq_f32(a.v, b.v)}, a, b); }
  static KELVANO_INLINE F max(F a, F b) { return select(M{vcgtq_f32(a.v, b.v)}, a, b); }
  // With a bound that is neither NaN nor zero, fmin and fmax differ from the above only in
  // quieting a signalling NaN x.
  static KELVANO_INLINE F at_most(F bound, F x) { return {vminq_f32(bound.v, x.v)}; }
  static KELVANO_INLINE F at_least(F bound, F x) { return {vmaxq_f32(bound.v, x.v)}; }
  static KELVANO_INLINE I min(I a, I b) { return {vminq_s32(a.v, b.v)}; }
  static KELVANO_INLINE I max(I a, I b) { return {vmaxq_s32(a.v, b.v)}; }
  static KELVANO_INLINE F round(F v) { return {vrndnq_f32(v.v)}; }
  // NEON's conversions saturate and turn NaN into 0; the contract's give INT32_MIN for both.
  static KELVANO_INLINE I to_int(F v) { return in_int_range(v, I{vcvtnq_s32_f32(v.v)}); }
  static KELVANO_INLINE I to_int_toward_zero(F v) { return in_int_range(v, I{vcvtq_s32_f32(v.v)}); }
  static KELVANO_INLINE F to_float(I i) { return {vcvtq_f32_s32(i.v)}; }
  static KELVANO_INLINE I bits(F v) { return {vreinterpretq_s32_f32(v.v)}; }
  static KELVANO_INLINE F from_bits(I i) { return {vreinterpretq_f32_s32(i.v)}; }
  template <int n>
  static KELVANO_INLINE I shl(I i) { return {vshlq_n_s32(i.v, n)}; }
  template <int n>
  static KELVANO_INLINE I shr(I i) { return {vshrq_n_s32(i.v, n)}; }
  template <int n>
  static KELVANO_INLINE I shr_logical(I i) {
    return {vreinterpretq_s32_u32(vshrq_n_u32(vreinterpretq_u32_s32(i.v), n))};
  }
  static KELVANO_INLINE Table8 table8(const float* entries) {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(entries);
    // Hidden from the compiler by the empty asm (a register each: Clang takes no pair there): as
    // known constants, GCC would load them again from its constant pool (an address and a load
    // per register) at every use in a loop.
    Table8 t = vld1q_u8_x2(bytes);
    asm("" : "+w"(t.val[0]), "+w"(t.val[1]));
    return t;
  }
  // Entry i & 7 is bytes 4 (i & 7) .. 4 (i & 7) + 3 of the table: 4 (i & 7) in every byte of the
  // lane, plus 0, 1, 2, 3 (no carries).
  static KELVANO_INLINE F lookup(Table8 t, I i) {
    const uint32x4_t entry = vandq_u32(vreinterpretq_u32_s32(i.v), vdupq_n_u32(7));
    const uint32x4_t byte_index = vorrq_u32(vmulq_u32(entry, vdupq_n_u32(0x04040404u)), vdupq_n_u32(0x03020100u));
    return {vreinterpretq_f32_u8(vqtbl2q_u8(t, vreinterpretq_u8_u32(byte_index)))};
  }
  static KELVANO_INLINE I load_int(const std::int32_t* p, Full) { return {vld1q_s32(p)}; }
  static KELVANO_INLINE I load_int(const std::int32_t* p, Part m) {
    std::int32_t lane[4] = {0, 0, 0, 0};
    for (std::size_t l = 0; l < m.n; ++l) lane[l] = p[l];
    return {vld1q_s32(lane)};
  }
  static KELVANO_INLINE std::uint32_t mask_bits(M m) {
    const uint32x4_t weight = {1u, 2u, 4u, 8u};
    return vaddvq_u32(vandq_u32(m.v, weight));
  }
  static KELVANO_INLINE M mask_of(Full) { return {vdupq_n_u32(0xffffffffu)}; }
  static KELVANO_INLINE M mask_of(Part m) {
    const uint32x4_t lane = {0u, 1u, 2u, 3u};
    return {vcltq_u32(lane, vdupq_n_u32(static_cast<std::uint32_t>(m.n)))};
  }
  static KELVANO_INLINE M both(M a, M b) { return {vandq_u32(a.v, b.v)}; }
  static KELVANO_INLINE float reduce_min(F v) { return vminvq_f32(v.v); }
  static KELVANO_INLINE float reduce_max(F v) { return vmaxvq_f32(v.v); }
  static KELVANO_INLINE std::uint32_t lane_bits(Full) { return 0xfu; }
  static KELVANO_INLINE std::uint32_t lane_bits(Part m) { return (1u << m.n) - 1u; }
  static KELVANO_INLINE std::size_t compress_indices(std::uint32_t bits, std::int32_t first, std::int32_t* out) {
    std::size_t n = 0;
    for (; bits != 0; bits &= bits - 1) out[n++] = first + std::countr_zero(bits);
    return n;
  }
  static KELVANO_INLINE I gather(const AnyInt32* p, I i, Full) { return gather(p, i, Part{lanes}); }
  static KELVANO_INLINE I gather(const AnyInt32* p, I i, Part m) {
    std::int32_t index[4], lane[4] = {0, 0, 0, 0};
    vst1q_s32(index, i.v);
    for (std::size_t l = 0; l < m.n; ++l) lane[l] = p[index[l]];
    return {vld1q_s32(lane)};
  }
  static KELVANO_INLINE void scatter(AnyInt32* p, I i, I v, Full) { scatter(p, i, v, Part{lanes}); }
  static KELVANO_INLINE void scatter(AnyInt32* p, I i, I v, Part m) {
    std::int32_t index[4], value[4];
    vst1q_s32(index, i.v);
    vst1q_s32(value, v.v);
    for (std::size_t l = 0; l < m.n; ++l) p[index[l]] = value[l];
  }

 private:
  // The converted lanes where |v| < 2^31, INT32_MIN elsewhere (NaN included).
  static KELVANO_INLINE I in_int_range(F v, I converted) {
    const uint32x4_t inside = vcaltq_f32(v.v, vdupq_n_f32(0x1p31f));
    return {vbslq_s32(inside, converted.v, vdupq_n_s32(INT32_MIN))};
  }
};

KELVANO_INLINE Neon::M operator<(Neon::F a, Neon::F b) { return {vcltq_f32(a.v, b.v)}; }
KELVANO_INLINE Neon::M operator<=(Neon::F a, Neon::F b) { return {vcleq_f32(a.v, b.v)}; }
KELVANO_INLINE Neon::M operator>(Neon::F a, Neon::F b) { return {vcgtq_f32(a.v, b.v)}; }
KELVANO_INLINE Neon::M operator>=(Neon::F a, Neon::F b) { return {vcgeq_f32(a.v, b.v)}; }
KELVANO_INLINE Neon::M operator==(Neon::F a, Neon::F b) { return {vceqq_f32(a.v, b.v)}; }
KELVANO_INLINE Neon::M operator!=(Neon::F a, Neon::F b) { return {vmvnq_u32(vceqq_f32(a.v, b.v))}; }
KELVANO_INLINE Neon::M operator<(Neon::I a, Neon::I b) { return {vcltq_s32(a.v, b.v)}; }
KELVANO_INLINE Neon::M operator>(Neon::I a, Neon::I b) { return {vcgtq_s32(a.v, b.v)}; }
KELVANO_INLINE Neon::M operator==(Neon::I a, Neon::I b) { return {vceqq_s32(a.v, b.v)}; }

template <>
struct Wide<Neon> {
  float64x2_t low, high;

  static KELVANO_INLINE Wide of(Neon::F f) { return {vcvt_f64_f32(vget_low_f32(f.v)), vcvt_high_f64_f32(f.v)}; }
  static KELVANO_INLINE Wide of_floats(const float* p) { return of(Neon::F{vld1q_f32(p)}); }
  static KELVANO_INLINE Wide set(double x) { return {vdupq_n_f64(x), vdupq_n_f64(x)}; }
  friend KELVANO_INLINE Wide operator+(Wide a, Wide b) { return {vaddq_f64(a.low, b.low), vaddq_f64(a.high, b.high)}; }
  friend KELVANO_INLINE Wide operator-(Wide a, Wide b) { return {vsubq_f64(a.low, b.low), vsubq_f64(a.high, b.high)}; }
  friend KELVANO_INLINE Wide operator*(Wide a, Wide b) { return {vmulq_f64(a.low, b.low), vmulq_f64(a.high, b.high)}; }
  friend KELVANO_INLINE Wide operator/(Wide a, Wide b) { return {vdivq_f64(a.low, b.low), vdivq_f64(a.high, b.high)}; }
  // The 32-bit lane masks sign-extended to 64 bits.
  static KELVANO_INLINE Wide select(Neon::M m, Wide yes, Wide no) {
    const int32x4_t lanes = vreinterpretq_s32_u32(m.v);
    return {vbslq_f64(vreinterpretq_u64_s64(vmovl_s32(vget_low_s32(lanes))), yes.low, no.low),
            vbslq_f64(vreinterpretq_u64_s64(vmovl_high_s32(lanes)), yes.high, no.high)};
  }
  static KELVANO_INLINE Wide load(const double* p, Full) { return {vld1q_f64(p), vld1q_f64(p + 2)}; }
  // As for floats, the active lanes are copied first, so nothing past them is touched.
  static KELVANO_INLINE Wide load(const double* p, Neon::Part m) {
    double lane[4] = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t l = 0; l < m.n; ++l) lane[l] = p[l];
    return load(lane, Full{});
  }
  static KELVANO_INLINE void store(double* p, Wide w, Full) {
    vst1q_f64(p, w.low);
    vst1q_f64(p + 2, w.high);
  }
  static KELVANO_INLINE void store(double* p, Wide w, Neon::Part m) {
    double lane[4];
    store(lane, w, Full{});
    for (std::size_t l = 0; l < m.n; ++l) p[l] = lane[l];
  }
};

}  // namespace kelvano::simd
