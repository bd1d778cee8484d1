// The x86-64 targets of the vector layer, AVX2 with FMA and AVX-512: part of simd.h, which holds
// their contract. Each type's functions carry its instruction sets through a target region, so
// the code around them may be compiled for any x86-64.
#pragma once

KELVANO_QUIET_INTRINSICS_BEGIN
#include <immintrin.h>
KELVANO_QUIET_INTRINSICS_END

namespace kelvano::simd {

// For every mask of eight lanes, the indices of its set lanes in ascending order, a byte each.
struct SetLaneBytes {
  // Each entry packs the set lanes' indices into its bytes, lowest byte first, and leaves the
  // bytes past the last set lane zero. For example, bits 0b00101010 set lanes 1, 3 and 5, so the
  // entry is 0x050301.
  std::uint64_t of[256];
};
// The table is built at compile time by a constexpr lambda that is called at once, so no code
// fills it at start-up.
inline constexpr SetLaneBytes kSetLanes = [] {
  SetLaneBytes table{};
  for (unsigned bits = 0; bits < 256; ++bits) {
    unsigned n = 0;
    for (unsigned l = 0; l < 8; ++l) {
      // n counts the set lanes seen so far, so the k-th set lane lands in byte k. Since l rises,
      // the indices come out in ascending order. The table starts zeroed, so mask 0 gives an entry
      // of 0.
      if ((bits >> l & 1u) != 0) table.of[bits] |= std::uint64_t{l} << (8 * n++);
    }
  }
  return table;
}();

// Each type's functions are compiled with its row's features (targets.h).
KELVANO_PUSH_FEATURES_X86_64(KELVANO_AVX2_FEATURES)
// Eight lanes of AVX2 with FMA.
struct Avx2 {
  static constexpr std::size_t lanes = 8;
  // No scalef function is defined on this type, so code that tests has_scalef must take its other
  // path here.
  static constexpr bool has_scalef = false;

  struct F {
    __m256 v;
    friend KELVANO_INLINE F operator+(F a, F b) { return {_mm256_add_ps(a.v, b.v)}; }
    friend KELVANO_INLINE F operator-(F a, F b) { return {_mm256_sub_ps(a.v, b.v)}; }
    friend KELVANO_INLINE F operator*(F a, F b) { return {_mm256_mul_ps(a.v, b.v)}; }
    friend KELVANO_INLINE F operator/(F a, F b) { return {_mm256_div_ps(a.v, b.v)}; }
    // Negation flips only the sign bit by xor with -0.0f, so +0 becomes -0 and a NaN keeps its
    // payload, with no arithmetic done.
    friend KELVANO_INLINE F operator-(F a) { return {_mm256_xor_ps(a.v, _mm256_set1_ps(-0.0f))}; }
  };
  // Each lane is all ones or all zeros, kept as floats, because blendv_ps and movemask_ps read
  // only each lane's sign bit.
  struct M {
    __m256 v;
  };
  struct I {
    __m256i v;
    friend KELVANO_INLINE I operator+(I a, I b) { return {_mm256_add_epi32(a.v, b.v)}; }
    friend KELVANO_INLINE I operator-(I a, I b) { return {_mm256_sub_epi32(a.v, b.v)}; }
    friend KELVANO_INLINE I operator*(I a, I b) { return {_mm256_mullo_epi32(a.v, b.v)}; }
    friend KELVANO_INLINE I operator&(I a, I b) { return {_mm256_and_si256(a.v, b.v)}; }
    friend KELVANO_INLINE I operator|(I a, I b) { return {_mm256_or_si256(a.v, b.v)}; }
    friend KELVANO_INLINE I operator^(I a, I b) { return {_mm256_xor_si256(a.v, b.v)}; }
  };
  // Unlike the NEON Part, which holds a count, this Part is a ready lane mask, so masked loads and
  // stores take it directly.
  struct Part {
    __m256i m;  // all ones in the active lanes
  };
  using Table8 = F;

  static KELVANO_INLINE Part part(std::size_t n) {
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    // A lane is active when n > its index. For example, n = 3 sets lanes 0, 1 and 2.
    // for_each_block passes n - j, which is always below lanes.
    return {_mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), lane)};
  }
  static KELVANO_INLINE F load(const float* p, Full) { return {_mm256_loadu_ps(p)}; }
  // maskload reads only the active lanes and gives zero in the others. Masked-out addresses are
  // not accessed, so a tail may end right at the array's end.
  static KELVANO_INLINE F load(const float* p, Part m) { return {_mm256_maskload_ps(p, m.m)}; }
  static KELVANO_INLINE void store(float* p, F v, Full) { _mm256_storeu_ps(p, v.v); }
  // maskstore writes only the active lanes and leaves the memory of the other lanes untouched.
  static KELVANO_INLINE void store(float* p, F v, Part m) { _mm256_maskstore_ps(p, m.m, v.v); }
  static KELVANO_INLINE F set(float x) { return {_mm256_set1_ps(x)}; }
  static KELVANO_INLINE I set_int(std::int32_t i) { return {_mm256_set1_epi32(i)}; }

  static KELVANO_INLINE F fma(F a, F b, F c) { return {_mm256_fmadd_ps(a.v, b.v, c.v)}; }
  static KELVANO_INLINE F fma_in_exp(F a, F b, F c) { return fma(a, b, c); }
  // minps and maxps return the second operand when either operand is NaN or when both are zeros.
  // That is the contract's min and max, which the NEON type builds from a comparison and a select.
  static KELVANO_INLINE F min(F a, F b) { return {_mm256_min_ps(a.v, b.v)}; }
  static KELVANO_INLINE F max(F a, F b) { return {_mm256_max_ps(a.v, b.v)}; }
  // at_most puts bound first, so a NaN x is passed through unchanged rather than replaced by the
  // bound.
  static KELVANO_INLINE F at_most(F bound, F x) { return min(bound, x); }
  static KELVANO_INLINE F at_least(F bound, F x) { return max(bound, x); }
  // blendv takes yes where the mask lane's sign bit is set, which is why no comes first in its
  // arguments.
  static KELVANO_INLINE F select(M m, F yes, F no) { return {_mm256_blendv_ps(no.v, yes.v, m.v)}; }
  static KELVANO_INLINE I min(I a, I b) { return {_mm256_min_epi32(a.v, b.v)}; }
  static KELVANO_INLINE I max(I a, I b) { return {_mm256_max_epi32(a.v, b.v)}; }
  // Masks are float-typed, so the integer select goes through the float blend by bit casts and
  // changes no bits.
  static KELVANO_INLINE I select(M m, I yes, I no) {
    return {_mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(no.v), _mm256_castsi256_ps(yes.v), m.v))};
  }
  static KELVANO_INLINE F round(F v) {
    // Rounds to the nearest integer with ties to even, and the exception flag is suppressed.
    return {_mm256_round_ps(v.v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)};
  }
  // cvtps_epi32 rounds with the current rounding mode, nearest-even by default. It yields
  // INT32_MIN for NaN and for values outside the int32 range, which is the contract's result.
  static KELVANO_INLINE I to_int(F v) { return {_mm256_cvtps_epi32(v.v)}; }
  static KELVANO_INLINE I to_int_toward_zero(F v) { return {_mm256_cvttps_epi32(v.v)}; }
  static KELVANO_INLINE F to_float(I i) { return {_mm256_cvtepi32_ps(i.v)}; }
  static KELVANO_INLINE I bits(F v) { return {_mm256_castps_si256(v.v)}; }
  static KELVANO_INLINE F from_bits(I i) { return {_mm256_castsi256_ps(i.v)}; }
  template <int n>
  static KELVANO_INLINE I shl(I i) { return {_mm256_slli_epi32(i.v, n)}; }
  template <int n>
  static KELVANO_INLINE I shr(I i) { return {_mm256_srai_epi32(i.v, n)}; }
  template <int n>
  static KELVANO_INLINE I shr_logical(I i) { return {_mm256_srli_epi32(i.v, n)}; }
  // Table8 is the eight floats in one register, which lookup permutes directly.
  static KELVANO_INLINE Table8 table8(const float* entries) { return {_mm256_loadu_ps(entries)}; }
  // vpermps reads the low three bits of each index.
  static KELVANO_INLINE F lookup(Table8 t, I i) { return {_mm256_permutevar8x32_ps(t.v, i.v)}; }
  static KELVANO_INLINE I load_int(const std::int32_t* p, Full) {
    return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))};
  }
  static KELVANO_INLINE I load_int(const std::int32_t* p, Part m) { return {_mm256_maskload_epi32(p, m.m)}; }
  // Bit l is the sign bit of lane l. For all-ones or all-zeros lanes that is exactly the set-lane
  // bitmap, 0 to 0xff.
  static KELVANO_INLINE std::uint32_t mask_bits(M m) {
    return static_cast<std::uint32_t>(_mm256_movemask_ps(m.v));
  }
  static KELVANO_INLINE M mask_of(Full) { return {_mm256_castsi256_ps(_mm256_set1_epi32(-1))}; }
  static KELVANO_INLINE M mask_of(Part m) { return {_mm256_castsi256_ps(m.m)}; }
  static KELVANO_INLINE M both(M a, M b) { return {_mm256_and_ps(a.v, b.v)}; }
  // Three halving steps fold eight lanes into one: the upper 128 bits onto the lower, then the
  // high pair onto the low pair, then lane 1 onto lane 0.
  static KELVANO_INLINE float reduce_min(F v) {
    __m128 m = _mm_min_ps(_mm256_castps256_ps128(v.v), _mm256_extractf128_ps(v.v, 1));
    m = _mm_min_ps(m, _mm_movehl_ps(m, m));
    return _mm_cvtss_f32(_mm_min_ss(m, _mm_shuffle_ps(m, m, 1)));
  }
  static KELVANO_INLINE float reduce_max(F v) {
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(v.v), _mm256_extractf128_ps(v.v, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    return _mm_cvtss_f32(_mm_max_ss(m, _mm_shuffle_ps(m, m, 1)));
  }
  static KELVANO_INLINE std::uint32_t lane_bits(Full) { return 0xffu; }
  static KELVANO_INLINE std::uint32_t lane_bits(Part m) {
    // The Part mask's sign bits give the active lanes as bits. For example, part(3) gives 0x7.
    return static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(m.m)));
  }
  // The set lanes' indices come from a table, a byte each: a loop over the bits would cost a
  // few instructions per index and a mispredicted exit per call.
  static KELVANO_INLINE std::size_t compress_indices(std::uint32_t bits, std::int32_t first, std::int32_t* out) {
    // Only the low eight bits index the table. Its 64-bit entry becomes the low half of a 128-bit
    // register.
    const __m128i order = _mm_cvtsi64_si128(static_cast<long long>(kSetLanes.of[bits & 0xffu]));
    // The eight bytes are widened to eight ints and first is added. Eight ints are always stored,
    // so out must have room for eight. For example, bits 0b00101010 with first 16 store 17, 19,
    // 21, 16, 16, 16, 16, 16 and return 3.
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_add_epi32(_mm256_set1_epi32(first), _mm256_cvtepu8_epi32(order)));
    return static_cast<std::size_t>(std::popcount(bits & 0xffu));
  }
  static KELVANO_INLINE I gather(const AnyInt32* p, I i, Full) {
    // Scale 4 makes the indices count int32 elements, not bytes.
    return {_mm256_i32gather_epi32(reinterpret_cast<const int*>(p), i.v, 4)};
  }
  static KELVANO_INLINE I gather(const AnyInt32* p, I i, Part m) {
    // Inactive lanes take the zero source and their addresses are not read, which matches the
    // zeros in the NEON gather's inactive lanes.
    return {_mm256_mask_i32gather_epi32(_mm256_setzero_si256(), reinterpret_cast<const int*>(p), i.v, m.m, 4)};
  }
  // AVX2 has no scatter: the lanes are stored one by one, in ascending order.
  static KELVANO_INLINE void scatter(AnyInt32* p, I i, I v, Full) { scatter(p, i, v, Part{_mm256_set1_epi32(-1)}); }
  // Lanes are stored in ascending order, so when two active lanes share an index the higher lane's
  // value is the one left in memory.
  static KELVANO_INLINE void scatter(AnyInt32* p, I i, I v, Part m) {
    alignas(32) std::int32_t index[8], value[8], active[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(index), i.v);
    _mm256_store_si256(reinterpret_cast<__m256i*>(value), v.v);
    _mm256_store_si256(reinterpret_cast<__m256i*>(active), m.m);
    for (int lane = 0; lane < 8; ++lane) {
      // A lane is active when its mask word is nonzero. Part masks are all ones or all zeros per
      // lane.
      if (active[lane] != 0) p[index[lane]] = value[lane];
    }
  }
};

// The ordered quiet predicates give false when either operand is NaN. != uses the unordered one,
// so it is true on NaN and stays the negation of ==.
KELVANO_INLINE Avx2::M operator<(Avx2::F a, Avx2::F b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_LT_OQ)}; }
KELVANO_INLINE Avx2::M operator<=(Avx2::F a, Avx2::F b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_LE_OQ)}; }
KELVANO_INLINE Avx2::M operator>(Avx2::F a, Avx2::F b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_GT_OQ)}; }
KELVANO_INLINE Avx2::M operator>=(Avx2::F a, Avx2::F b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_GE_OQ)}; }
KELVANO_INLINE Avx2::M operator==(Avx2::F a, Avx2::F b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_EQ_OQ)}; }
KELVANO_INLINE Avx2::M operator!=(Avx2::F a, Avx2::F b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_NEQ_UQ)}; }
// AVX2 has only a greater-than compare for int32, so a < b is computed as b > a.
KELVANO_INLINE Avx2::M operator<(Avx2::I a, Avx2::I b) { return {_mm256_castsi256_ps(_mm256_cmpgt_epi32(b.v, a.v))}; }
KELVANO_INLINE Avx2::M operator>(Avx2::I a, Avx2::I b) { return {_mm256_castsi256_ps(_mm256_cmpgt_epi32(a.v, b.v))}; }
KELVANO_INLINE Avx2::M operator==(Avx2::I a, Avx2::I b) { return {_mm256_castsi256_ps(_mm256_cmpeq_epi32(a.v, b.v))}; }

// Eight floats are widened to doubles in two registers: low holds lanes 0 to 3 and high holds
// lanes 4 to 7.
template <>
struct Wide<Avx2> {
  __m256d low, high;

  static KELVANO_INLINE Wide of(Avx2::F f) {
    return {_mm256_cvtps_pd(_mm256_castps256_ps128(f.v)), _mm256_cvtps_pd(_mm256_extractf128_ps(f.v, 1))};
  }
  // Two 128-bit loads of four floats each are converted separately, so exactly eight floats are
  // read.
  static KELVANO_INLINE Wide of_floats(const float* p) { return {_mm256_cvtps_pd(_mm_loadu_ps(p)), _mm256_cvtps_pd(_mm_loadu_ps(p + 4))}; }
  static KELVANO_INLINE Wide set(double x) { return {_mm256_set1_pd(x), _mm256_set1_pd(x)}; }
  friend KELVANO_INLINE Wide operator+(Wide a, Wide b) {
    return {_mm256_add_pd(a.low, b.low), _mm256_add_pd(a.high, b.high)};
  }
  friend KELVANO_INLINE Wide operator-(Wide a, Wide b) {
    return {_mm256_sub_pd(a.low, b.low), _mm256_sub_pd(a.high, b.high)};
  }
  friend KELVANO_INLINE Wide operator*(Wide a, Wide b) {
    return {_mm256_mul_pd(a.low, b.low), _mm256_mul_pd(a.high, b.high)};
  }
  friend KELVANO_INLINE Wide operator/(Wide a, Wide b) {
    return {_mm256_div_pd(a.low, b.low), _mm256_div_pd(a.high, b.high)};
  }
  static KELVANO_INLINE Wide select(Avx2::M m, Wide yes, Wide no) {
    const __m256i lanes = _mm256_castps_si256(m.v);
    // Each 32-bit mask lane is sign-extended to 64 bits so that blendv_pd sees its sign bit. Lanes
    // 0 to 3 steer low and lanes 4 to 7 steer high.
    return {_mm256_blendv_pd(no.low, yes.low, _mm256_castsi256_pd(low_lanes(lanes))),
            _mm256_blendv_pd(no.high, yes.high, _mm256_castsi256_pd(high_lanes(lanes)))};
  }
  static KELVANO_INLINE Wide load(const double* p, Full) { return {_mm256_loadu_pd(p), _mm256_loadu_pd(p + 4)}; }
  static KELVANO_INLINE Wide load(const double* p, Avx2::Part m) {
    // The same mask split lets lanes 0 to 3 guard p and lanes 4 to 7 guard p + 4. Inactive doubles
    // read as zero and are not accessed.
    return {_mm256_maskload_pd(p, low_lanes(m.m)), _mm256_maskload_pd(p + 4, high_lanes(m.m))};
  }
  static KELVANO_INLINE void store(double* p, Wide w, Full) {
    _mm256_storeu_pd(p, w.low);
    _mm256_storeu_pd(p + 4, w.high);
  }
  static KELVANO_INLINE void store(double* p, Wide w, Avx2::Part m) {
    _mm256_maskstore_pd(p, low_lanes(m.m), w.low);
    _mm256_maskstore_pd(p + 4, high_lanes(m.m), w.high);
  }

 private:
  // Masks of 32-bit lanes widened to 64 bits (sign extension keeps all ones).
  static KELVANO_INLINE __m256i low_lanes(__m256i m) { return _mm256_cvtepi32_epi64(_mm256_castsi256_si128(m)); }
  // extracti128 takes mask lanes 4 to 7 before they are widened.
  static KELVANO_INLINE __m256i high_lanes(__m256i m) { return _mm256_cvtepi32_epi64(_mm256_extracti128_si256(m, 1)); }
};
KELVANO_POP_FEATURES_X86_64


KELVANO_PUSH_FEATURES_X86_64(KELVANO_AVX512_FEATURES)
// Sixteen lanes of AVX-512 (F, BW, DQ, VL).
struct Avx512 {
  static constexpr std::size_t lanes = 16;
  // This target defines scalef below, so code that tests has_scalef may call it.
  static constexpr bool has_scalef = true;

  struct F {
    __m512 v;
    friend KELVANO_INLINE F operator+(F a, F b) { return {_mm512_add_ps(a.v, b.v)}; }
    friend KELVANO_INLINE F operator-(F a, F b) { return {_mm512_sub_ps(a.v, b.v)}; }
    friend KELVANO_INLINE F operator*(F a, F b) { return {_mm512_mul_ps(a.v, b.v)}; }
    friend KELVANO_INLINE F operator/(F a, F b) { return {_mm512_div_ps(a.v, b.v)}; }
    friend KELVANO_INLINE F operator-(F a) { return {_mm512_xor_ps(a.v, _mm512_set1_ps(-0.0f))}; }
  };
  // A 16-bit mask register in which bit l is set when lane l is selected.
  struct M {
    __mmask16 v;
  };
  struct I {
    __m512i v;
    friend KELVANO_INLINE I operator+(I a, I b) { return {_mm512_add_epi32(a.v, b.v)}; }
    friend KELVANO_INLINE I operator-(I a, I b) { return {_mm512_sub_epi32(a.v, b.v)}; }
    friend KELVANO_INLINE I operator*(I a, I b) { return {_mm512_mullo_epi32(a.v, b.v)}; }
    friend KELVANO_INLINE I operator&(I a, I b) { return {_mm512_and_si512(a.v, b.v)}; }
    friend KELVANO_INLINE I operator|(I a, I b) { return {_mm512_or_si512(a.v, b.v)}; }
    friend KELVANO_INLINE I operator^(I a, I b) { return {_mm512_xor_si512(a.v, b.v)}; }
  };
  struct Part {
    __mmask16 m;
  };
  using Table8 = F;

  static KELVANO_INLINE Part part(std::size_t n) {
    // Sets the low n bits. For example, n = 5 gives 0x1f and n = 16 gives 0xffff, since the shift
    // is done in 32 bits before the cast.
    return {static_cast<__mmask16>((1u << n) - 1u)};
  }
  static KELVANO_INLINE F load(const float* p, Full) { return {_mm512_loadu_ps(p)}; }
  // maskz_loadu zeroes the inactive lanes and does not access their memory.
  static KELVANO_INLINE F load(const float* p, Part m) { return {_mm512_maskz_loadu_ps(m.m, p)}; }
  static KELVANO_INLINE void store(float* p, F v, Full) { _mm512_storeu_ps(p, v.v); }
  static KELVANO_INLINE void store(float* p, F v, Part m) { _mm512_mask_storeu_ps(p, m.m, v.v); }
  static KELVANO_INLINE F set(float x) { return {_mm512_set1_ps(x)}; }
  static KELVANO_INLINE I set_int(std::int32_t i) { return {_mm512_set1_epi32(i)}; }

  static KELVANO_INLINE F fma(F a, F b, F c) { return {_mm512_fmadd_ps(a.v, b.v, c.v)}; }
  static KELVANO_INLINE F fma_in_exp(F a, F b, F c) { return fma(a, b, c); }
  static KELVANO_INLINE F min(F a, F b) { return {_mm512_min_ps(a.v, b.v)}; }
  static KELVANO_INLINE F max(F a, F b) { return {_mm512_max_ps(a.v, b.v)}; }
  static KELVANO_INLINE F at_most(F bound, F x) { return min(bound, x); }
  static KELVANO_INLINE F at_least(F bound, F x) { return max(bound, x); }
  // mask_blend takes yes where the mask bit is set, which is why no comes first in its arguments.
  static KELVANO_INLINE F select(M m, F yes, F no) { return {_mm512_mask_blend_ps(m.v, no.v, yes.v)}; }
  static KELVANO_INLINE I min(I a, I b) { return {_mm512_min_epi32(a.v, b.v)}; }
  static KELVANO_INLINE I max(I a, I b) { return {_mm512_max_epi32(a.v, b.v)}; }
  static KELVANO_INLINE I select(M m, I yes, I no) { return {_mm512_mask_blend_epi32(m.v, no.v, yes.v)}; }
  static KELVANO_INLINE F round(F v) {
    // roundscale with a zero scale field rounds to an integer, ties to even, with exceptions
    // suppressed.
    return {_mm512_roundscale_ps(v.v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)};
  }
  // Like the AVX2 conversion, out-of-range and NaN lanes become INT32_MIN.
  static KELVANO_INLINE I to_int(F v) { return {_mm512_cvtps_epi32(v.v)}; }
  static KELVANO_INLINE I to_int_toward_zero(F v) { return {_mm512_cvttps_epi32(v.v)}; }
  static KELVANO_INLINE F to_float(I i) { return {_mm512_cvtepi32_ps(i.v)}; }
  static KELVANO_INLINE I bits(F v) { return {_mm512_castps_si512(v.v)}; }
  static KELVANO_INLINE F from_bits(I i) { return {_mm512_castsi512_ps(i.v)}; }
  template <int n>
  static KELVANO_INLINE I shl(I i) { return {_mm512_slli_epi32(i.v, n)}; }
  template <int n>
  static KELVANO_INLINE I shr(I i) { return {_mm512_srai_epi32(i.v, n)}; }
  template <int n>
  static KELVANO_INLINE I shr_logical(I i) { return {_mm512_srli_epi32(i.v, n)}; }
  // The eight entries twice, because vpermps over 16 lanes reads the low four bits of each index.
  static KELVANO_INLINE Table8 table8(const float* entries) {
    return {_mm512_broadcast_f32x8(_mm256_loadu_ps(entries))};
  }
  // vpermps over 16 lanes uses the low four bits of each index, and both halves hold the same
  // eight entries, so index i gives entry i & 7. For example, i = 11 reads lane 11, which is entry
  // 3.
  static KELVANO_INLINE F lookup(Table8 t, I i) { return {_mm512_permutexvar_ps(i.v, t.v)}; }
  static KELVANO_INLINE I load_int(const std::int32_t* p, Full) { return {_mm512_loadu_si512(p)}; }
  static KELVANO_INLINE I load_int(const std::int32_t* p, Part m) { return {_mm512_maskz_loadu_epi32(m.m, p)}; }
  // scalef gives v times 2 to the power floor(b) in each lane.
  static KELVANO_INLINE F scalef(F v, F b) { return {_mm512_scalef_ps(v.v, b.v)}; }
  // The mask register already is the set-lane bitmap, with no conversion needed.
  static KELVANO_INLINE std::uint32_t mask_bits(M m) { return m.v; }
  static KELVANO_INLINE M mask_of(Full) { return {0xffff}; }
  static KELVANO_INLINE M mask_of(Part m) { return {m.m}; }
  static KELVANO_INLINE M both(M a, M b) { return {static_cast<__mmask16>(a.v & b.v)}; }
  static KELVANO_INLINE float reduce_min(F v) { return _mm512_reduce_min_ps(v.v); }
  static KELVANO_INLINE float reduce_max(F v) { return _mm512_reduce_max_ps(v.v); }
  static KELVANO_INLINE std::uint32_t lane_bits(Full) { return 0xffffu; }
  static KELVANO_INLINE std::uint32_t lane_bits(Part m) { return m.m; }
  static KELVANO_INLINE std::size_t compress_indices(std::uint32_t bits, std::int32_t first, std::int32_t* out) {
    // lanes holds first, first + 1, up to first + 15, so compressing them leaves the indices of
    // the set lanes in ascending order.
    const __m512i lanes = _mm512_add_epi32(_mm512_set1_epi32(first),
                                           _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    // Compressed in a register and stored whole: a compressing store to memory is slow on Intel.
    _mm512_storeu_si512(out, _mm512_maskz_compress_epi32(static_cast<__mmask16>(bits), lanes));
    // Sixteen ints are always written, with zeros past the count that is returned, so out must
    // have room for sixteen.
    return static_cast<std::size_t>(std::popcount(bits));
  }
  // Unlike the AVX2 intrinsic, this one takes the index vector before the base pointer. Scale 4
  // again counts int32 elements.
  static KELVANO_INLINE I gather(const AnyInt32* p, I i, Full) { return {_mm512_i32gather_epi32(i.v, p, 4)}; }
  static KELVANO_INLINE I gather(const AnyInt32* p, I i, Part m) {
    return {_mm512_mask_i32gather_epi32(_mm512_setzero_si512(), m.m, i.v, p, 4)};
  }
  // Overlapping scatter writes are ordered from the lowest lane to the highest, so on a repeated
  // index the highest lane wins, as in the Avx2 loop.
  static KELVANO_INLINE void scatter(AnyInt32* p, I i, I v, Full) { _mm512_i32scatter_epi32(p, i.v, v.v, 4); }
  static KELVANO_INLINE void scatter(AnyInt32* p, I i, I v, Part m) {
    _mm512_mask_i32scatter_epi32(p, m.m, i.v, v.v, 4);
  }
};

// Same predicates as Avx2: ordered for the comparisons, so they are false on NaN, and unordered
// for !=.
KELVANO_INLINE Avx512::M operator<(Avx512::F a, Avx512::F b) { return {_mm512_cmp_ps_mask(a.v, b.v, _CMP_LT_OQ)}; }
KELVANO_INLINE Avx512::M operator<=(Avx512::F a, Avx512::F b) { return {_mm512_cmp_ps_mask(a.v, b.v, _CMP_LE_OQ)}; }
KELVANO_INLINE Avx512::M operator>(Avx512::F a, Avx512::F b) { return {_mm512_cmp_ps_mask(a.v, b.v, _CMP_GT_OQ)}; }
KELVANO_INLINE Avx512::M operator>=(Avx512::F a, Avx512::F b) { return {_mm512_cmp_ps_mask(a.v, b.v, _CMP_GE_OQ)}; }
KELVANO_INLINE Avx512::M operator==(Avx512::F a, Avx512::F b) { return {_mm512_cmp_ps_mask(a.v, b.v, _CMP_EQ_OQ)}; }
KELVANO_INLINE Avx512::M operator!=(Avx512::F a, Avx512::F b) { return {_mm512_cmp_ps_mask(a.v, b.v, _CMP_NEQ_UQ)}; }
KELVANO_INLINE Avx512::M operator<(Avx512::I a, Avx512::I b) { return {_mm512_cmplt_epi32_mask(a.v, b.v)}; }
KELVANO_INLINE Avx512::M operator>(Avx512::I a, Avx512::I b) { return {_mm512_cmpgt_epi32_mask(a.v, b.v)}; }
KELVANO_INLINE Avx512::M operator==(Avx512::I a, Avx512::I b) { return {_mm512_cmpeq_epi32_mask(a.v, b.v)}; }

// low holds lanes 0 to 7 as doubles and high holds lanes 8 to 15.
template <>
struct Wide<Avx512> {
  __m512d low, high;

  static KELVANO_INLINE Wide of(Avx512::F f) {
    return {_mm512_cvtps_pd(_mm512_castps512_ps256(f.v)), _mm512_cvtps_pd(_mm512_extractf32x8_ps(f.v, 1))};
  }
  static KELVANO_INLINE Wide of_floats(const float* p) {
    return {_mm512_cvtps_pd(_mm256_loadu_ps(p)), _mm512_cvtps_pd(_mm256_loadu_ps(p + 8))};
  }
  static KELVANO_INLINE Wide set(double x) { return {_mm512_set1_pd(x), _mm512_set1_pd(x)}; }
  friend KELVANO_INLINE Wide operator+(Wide a, Wide b) {
    return {_mm512_add_pd(a.low, b.low), _mm512_add_pd(a.high, b.high)};
  }
  friend KELVANO_INLINE Wide operator-(Wide a, Wide b) {
    return {_mm512_sub_pd(a.low, b.low), _mm512_sub_pd(a.high, b.high)};
  }
  friend KELVANO_INLINE Wide operator*(Wide a, Wide b) {
    return {_mm512_mul_pd(a.low, b.low), _mm512_mul_pd(a.high, b.high)};
  }
  friend KELVANO_INLINE Wide operator/(Wide a, Wide b) {
    return {_mm512_div_pd(a.low, b.low), _mm512_div_pd(a.high, b.high)};
  }
  static KELVANO_INLINE Wide select(Avx512::M m, Wide yes, Wide no) {
    // The low eight mask bits steer low, and the mask shifted right by 8 steers high.
    return {_mm512_mask_blend_pd(static_cast<__mmask8>(m.v), no.low, yes.low),
            _mm512_mask_blend_pd(static_cast<__mmask8>(m.v >> 8), no.high, yes.high)};
  }
  static KELVANO_INLINE Wide load(const double* p, Full) { return {_mm512_loadu_pd(p), _mm512_loadu_pd(p + 8)}; }
  static KELVANO_INLINE Wide load(const double* p, Avx512::Part m) {
    // The Part mask is split the same way: bits 0 to 7 guard p and bits 8 to 15 guard p + 8, and
    // inactive lanes read as zero.
    return {_mm512_maskz_loadu_pd(static_cast<__mmask8>(m.m), p), _mm512_maskz_loadu_pd(static_cast<__mmask8>(m.m >> 8), p + 8)};
  }
  static KELVANO_INLINE void store(double* p, Wide w, Full) {
    _mm512_storeu_pd(p, w.low);
    _mm512_storeu_pd(p + 8, w.high);
  }
  static KELVANO_INLINE void store(double* p, Wide w, Avx512::Part m) {
    // The high half writes only where bits 8 to 15 of the mask are set, so memory past a short
    // tail is left untouched.
    _mm512_mask_storeu_pd(p, static_cast<__mmask8>(m.m), w.low);
    _mm512_mask_storeu_pd(p + 8, static_cast<__mmask8>(m.m >> 8), w.high);
  }
};
KELVANO_POP_FEATURES_X86_64

}  // namespace kelvano::simd
