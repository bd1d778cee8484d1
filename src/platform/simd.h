// A thin vector layer for the kernels: a kernel body is written once as a template over a target
// (Avx512: 16 float lanes, Avx2: 8 lanes, Scalar: 1 lane on any x86-64) and instantiated in files
// named *_avx512.cpp, *_avx2.cpp and a baseline file; cpu.h picks one at run time.
//
// Every operation is one IEEE operation, or an exact one (bit moves, integer arithmetic), and
// means the same on every target, so a body gives the same bits whichever target runs it.
// Leftover elements go through the same body with a partial (masked) vector: see for_each_block.
//
// Everything here lives in a namespace named after the instruction set of the file that includes
// it, so an inline function compiled with AVX-512 enabled can never be linked into a caller that
// was compiled for another target (the one-definition rule would otherwise allow that). For the
// same reason a *_avx512.cpp / *_avx2.cpp file should hold only target code: inline functions of
// other headers that it instantiates may be compiled with that instruction set.
#pragma once

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>

// GCC 12 warns about the deliberately undefined vectors inside its own AVX-512 intrinsics.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <immintrin.h>
#pragma GCC diagnostic pop

#if defined(__AVX512F__) && defined(__AVX512BW__) && defined(__AVX512DQ__) && defined(__AVX512VL__)
#define KELVANO_SIMD_AVX512 1
#define KELVANO_SIMD_NS isa_avx512
#elif defined(__AVX2__) && defined(__FMA__)
#define KELVANO_SIMD_NS isa_avx2
#else
#define KELVANO_SIMD_NS isa_baseline
#endif
#if defined(__AVX2__) && defined(__FMA__)
#define KELVANO_SIMD_AVX2 1
#endif

#define KELVANO_SIMD_INLINE inline __attribute__((always_inline))

namespace kelvano::simd {
inline namespace KELVANO_SIMD_NS {

// Passed to loads and stores of a whole vector.
struct Full {};

// ---------------------------------------------------------------------------------------------
// Shared contract of the targets (S below is Scalar, Avx2 or Avx512):
//   S::lanes                       number of float lanes
//   S::F, S::I, S::M               float lanes, int32 lanes, comparison mask
//   S::Part, S::part(n)            the first n lanes (0 < n < lanes) for loads and stores of a tail
//   S::load(p, Full|Part)          unaligned load; lanes outside a Part read as +0 and are not touched
//   S::store(p, v, Full|Part)      unaligned store; lanes outside a Part are not written
//   S::set(x), S::set_int(i)       broadcast
//   F operators + - * / and unary - (sign flip: exact, also for 0, inf and NaN)
//   S::fma(a, b, c)                a * b + c with one rounding
//   S::min(a, b), S::max(a, b)     a < b ? a : b and a > b ? a : b: b when either is NaN, so
//                                  min(bound, x) and max(bound, x) keep a NaN x
//   F comparisons < <= > >= == !=  ordered (false for NaN) except != (true for NaN); give S::M
//   S::select(m, yes, no)          yes where m is set
//   S::round(v)                    nearest integer, ties to even, as a float
//   S::to_int(v), S::to_float(i)   float -> int32 rounding to nearest even (|v| < 2^31), and back
//   S::to_int_toward_zero(v)       float -> int32 dropping the fraction (|v| < 2^31)
//   S::bits(v), S::from_bits(i)    reinterpretation
//   I operators + - * & | ^        two's complement, wrapping (* keeps the low 32 bits)
//   S::shl<n>, S::shr<n>, S::shr_logical<n>   shifts by a constant (shr is arithmetic)
//   I comparisons < > ==           signed; give S::M
//   S::min(a, b), S::max(a, b)     also for I: signed
//   S::select(m, yes, no)          also for I
//   S::table8(p), S::lookup(t, i)  an 8-entry float table (loop invariant) and t[i & 7] per lane
//   S::load_int(p, Full|Part)      int32 lanes from memory, as S::load
//   S::has_scalef, S::scalef(v, b) (AVX-512 only) v * 2^floor(b), one rounding
//   S::mask_bits(m)                the lanes of a mask as bits, lane 0 lowest
//   S::lane_bits(Full|Part)        the same for the lanes a load or store touches
//   S::mask_of(Full|Part)          the lanes a load or store touches, as a mask
//   S::both(m, n)                  lanes set in both masks
//   S::reduce_min(v), reduce_max(v) the least and greatest lane (for vectors without NaN)
//   S::compress_indices(bits, first, out)
//                                  writes first + l for every set bit l of bits, in ascending
//                                  order, to out; returns how many
//   S::gather(p, i, Full|Part)     p[i] per lane from an array of int32 (any memory may be read as
//                                  such); lanes outside a Part give 0 and read nothing
//   S::scatter(p, i, v, Full|Part) p[i] = v per lane; the indices of the active lanes must differ;
//                                  lanes outside a Part write nothing
// ---------------------------------------------------------------------------------------------

// An int32 that may alias memory of any type, for the element accesses of gather and scatter.
using AnyInt32 = std::int32_t __attribute__((may_alias));

// One lane: plain float arithmetic on any x86-64 (fma is the correctly rounded library fmaf).
struct Scalar {
  static constexpr std::size_t lanes = 1;
  static constexpr bool has_scalef = false;

  struct F {
    float v;
    friend KELVANO_SIMD_INLINE F operator+(F a, F b) { return {a.v + b.v}; }
    friend KELVANO_SIMD_INLINE F operator-(F a, F b) { return {a.v - b.v}; }
    friend KELVANO_SIMD_INLINE F operator*(F a, F b) { return {a.v * b.v}; }
    friend KELVANO_SIMD_INLINE F operator/(F a, F b) { return {a.v / b.v}; }
    friend KELVANO_SIMD_INLINE F operator-(F a) { return {-a.v}; }
    friend KELVANO_SIMD_INLINE bool operator<(F a, F b) { return a.v < b.v; }
    friend KELVANO_SIMD_INLINE bool operator<=(F a, F b) { return a.v <= b.v; }
    friend KELVANO_SIMD_INLINE bool operator>(F a, F b) { return a.v > b.v; }
    friend KELVANO_SIMD_INLINE bool operator>=(F a, F b) { return a.v >= b.v; }
    friend KELVANO_SIMD_INLINE bool operator==(F a, F b) { return a.v == b.v; }
    friend KELVANO_SIMD_INLINE bool operator!=(F a, F b) { return a.v != b.v; }
  };
  struct I {
    std::int32_t v;
    // Through uint32 so that overflow wraps instead of being undefined.
    friend KELVANO_SIMD_INLINE I operator+(I a, I b) {
      return {static_cast<std::int32_t>(static_cast<std::uint32_t>(a.v) + static_cast<std::uint32_t>(b.v))};
    }
    friend KELVANO_SIMD_INLINE I operator-(I a, I b) {
      return {static_cast<std::int32_t>(static_cast<std::uint32_t>(a.v) - static_cast<std::uint32_t>(b.v))};
    }
    friend KELVANO_SIMD_INLINE I operator*(I a, I b) {
      return {static_cast<std::int32_t>(static_cast<std::uint32_t>(a.v) * static_cast<std::uint32_t>(b.v))};
    }
    friend KELVANO_SIMD_INLINE I operator&(I a, I b) { return {a.v & b.v}; }
    friend KELVANO_SIMD_INLINE I operator|(I a, I b) { return {a.v | b.v}; }
    friend KELVANO_SIMD_INLINE I operator^(I a, I b) { return {a.v ^ b.v}; }
    friend KELVANO_SIMD_INLINE bool operator<(I a, I b) { return a.v < b.v; }
    friend KELVANO_SIMD_INLINE bool operator>(I a, I b) { return a.v > b.v; }
    friend KELVANO_SIMD_INLINE bool operator==(I a, I b) { return a.v == b.v; }
  };
  using M = bool;
  struct Part {
    bool active;
  };
  using Table8 = const float*;

  static KELVANO_SIMD_INLINE Part part(std::size_t n) { return {n > 0}; }
  static KELVANO_SIMD_INLINE F load(const float* p, Full) { return {*p}; }
  static KELVANO_SIMD_INLINE F load(const float* p, Part m) { return {m.active ? *p : 0.0f}; }
  static KELVANO_SIMD_INLINE void store(float* p, F v, Full) { *p = v.v; }
  static KELVANO_SIMD_INLINE void store(float* p, F v, Part m) {
    if (m.active) *p = v.v;
  }
  static KELVANO_SIMD_INLINE F set(float x) { return {x}; }
  static KELVANO_SIMD_INLINE I set_int(std::int32_t i) { return {i}; }

  static KELVANO_SIMD_INLINE F fma(F a, F b, F c) { return {std::fma(a.v, b.v, c.v)}; }
  static KELVANO_SIMD_INLINE F min(F a, F b) { return {a.v < b.v ? a.v : b.v}; }
  static KELVANO_SIMD_INLINE F max(F a, F b) { return {a.v > b.v ? a.v : b.v}; }
  static KELVANO_SIMD_INLINE F select(M m, F yes, F no) { return m ? yes : no; }
  static KELVANO_SIMD_INLINE I min(I a, I b) { return a.v < b.v ? a : b; }
  static KELVANO_SIMD_INLINE I max(I a, I b) { return a.v > b.v ? a : b; }
  static KELVANO_SIMD_INLINE I select(M m, I yes, I no) { return m ? yes : no; }
  static KELVANO_SIMD_INLINE F round(F v) { return {std::nearbyint(v.v)}; }
  // The SSE conversions, so that out-of-range values give the same integer as the vector ones.
  static KELVANO_SIMD_INLINE I to_int(F v) { return {_mm_cvtss_si32(_mm_set_ss(v.v))}; }
  static KELVANO_SIMD_INLINE I to_int_toward_zero(F v) { return {_mm_cvttss_si32(_mm_set_ss(v.v))}; }
  static KELVANO_SIMD_INLINE F to_float(I i) { return {static_cast<float>(i.v)}; }
  static KELVANO_SIMD_INLINE I bits(F v) { return {std::bit_cast<std::int32_t>(v.v)}; }
  static KELVANO_SIMD_INLINE F from_bits(I i) { return {std::bit_cast<float>(i.v)}; }
  template <int n>
  static KELVANO_SIMD_INLINE I shl(I i) {
    return {static_cast<std::int32_t>(static_cast<std::uint32_t>(i.v) << n)};
  }
  template <int n>
  static KELVANO_SIMD_INLINE I shr(I i) { return {i.v >> n}; }
  template <int n>
  static KELVANO_SIMD_INLINE I shr_logical(I i) {
    return {static_cast<std::int32_t>(static_cast<std::uint32_t>(i.v) >> n)};
  }
  static KELVANO_SIMD_INLINE Table8 table8(const float* entries) { return entries; }
  static KELVANO_SIMD_INLINE F lookup(Table8 t, I i) { return {t[i.v & 7]}; }
  static KELVANO_SIMD_INLINE I load_int(const std::int32_t* p, Full) { return {*p}; }
  static KELVANO_SIMD_INLINE I load_int(const std::int32_t* p, Part m) { return {m.active ? *p : 0}; }
  static KELVANO_SIMD_INLINE std::uint32_t mask_bits(M m) { return m ? 1u : 0u; }
  static KELVANO_SIMD_INLINE M mask_of(Full) { return true; }
  static KELVANO_SIMD_INLINE M mask_of(Part m) { return m.active; }
  static KELVANO_SIMD_INLINE M both(M a, M b) { return a && b; }
  static KELVANO_SIMD_INLINE float reduce_min(F v) { return v.v; }
  static KELVANO_SIMD_INLINE float reduce_max(F v) { return v.v; }
  static KELVANO_SIMD_INLINE std::uint32_t lane_bits(Full) { return 1u; }
  static KELVANO_SIMD_INLINE std::uint32_t lane_bits(Part m) { return m.active ? 1u : 0u; }
  static KELVANO_SIMD_INLINE std::size_t compress_indices(std::uint32_t bits, std::int32_t first, std::int32_t* out) {
    *out = first;
    return bits & 1u;
  }
  static KELVANO_SIMD_INLINE I gather(const AnyInt32* p, I i, Full) { return {p[i.v]}; }
  static KELVANO_SIMD_INLINE I gather(const AnyInt32* p, I i, Part m) { return {m.active ? p[i.v] : 0}; }
  static KELVANO_SIMD_INLINE void scatter(AnyInt32* p, I i, I v, Full) { p[i.v] = v.v; }
  static KELVANO_SIMD_INLINE void scatter(AnyInt32* p, I i, I v, Part m) {
    if (m.active) p[i.v] = v.v;
  }
};

#if KELVANO_SIMD_AVX2
// Eight lanes of AVX2 with FMA.
struct Avx2 {
  static constexpr std::size_t lanes = 8;
  static constexpr bool has_scalef = false;

  struct F {
    __m256 v;
    friend KELVANO_SIMD_INLINE F operator+(F a, F b) { return {_mm256_add_ps(a.v, b.v)}; }
    friend KELVANO_SIMD_INLINE F operator-(F a, F b) { return {_mm256_sub_ps(a.v, b.v)}; }
    friend KELVANO_SIMD_INLINE F operator*(F a, F b) { return {_mm256_mul_ps(a.v, b.v)}; }
    friend KELVANO_SIMD_INLINE F operator/(F a, F b) { return {_mm256_div_ps(a.v, b.v)}; }
    friend KELVANO_SIMD_INLINE F operator-(F a) { return {_mm256_xor_ps(a.v, _mm256_set1_ps(-0.0f))}; }
  };
  struct M {
    __m256 v;
  };
  struct I {
    __m256i v;
    friend KELVANO_SIMD_INLINE I operator+(I a, I b) { return {_mm256_add_epi32(a.v, b.v)}; }
    friend KELVANO_SIMD_INLINE I operator-(I a, I b) { return {_mm256_sub_epi32(a.v, b.v)}; }
    friend KELVANO_SIMD_INLINE I operator*(I a, I b) { return {_mm256_mullo_epi32(a.v, b.v)}; }
    friend KELVANO_SIMD_INLINE I operator&(I a, I b) { return {_mm256_and_si256(a.v, b.v)}; }
    friend KELVANO_SIMD_INLINE I operator|(I a, I b) { return {_mm256_or_si256(a.v, b.v)}; }
    friend KELVANO_SIMD_INLINE I operator^(I a, I b) { return {_mm256_xor_si256(a.v, b.v)}; }
  };
  struct Part {
    __m256i m;  // all ones in the active lanes
  };
  using Table8 = F;

  static KELVANO_SIMD_INLINE Part part(std::size_t n) {
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    return {_mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(n)), lane)};
  }
  static KELVANO_SIMD_INLINE F load(const float* p, Full) { return {_mm256_loadu_ps(p)}; }
  static KELVANO_SIMD_INLINE F load(const float* p, Part m) { return {_mm256_maskload_ps(p, m.m)}; }
  static KELVANO_SIMD_INLINE void store(float* p, F v, Full) { _mm256_storeu_ps(p, v.v); }
  static KELVANO_SIMD_INLINE void store(float* p, F v, Part m) { _mm256_maskstore_ps(p, m.m, v.v); }
  static KELVANO_SIMD_INLINE F set(float x) { return {_mm256_set1_ps(x)}; }
  static KELVANO_SIMD_INLINE I set_int(std::int32_t i) { return {_mm256_set1_epi32(i)}; }

  static KELVANO_SIMD_INLINE F fma(F a, F b, F c) { return {_mm256_fmadd_ps(a.v, b.v, c.v)}; }
  static KELVANO_SIMD_INLINE F min(F a, F b) { return {_mm256_min_ps(a.v, b.v)}; }
  static KELVANO_SIMD_INLINE F max(F a, F b) { return {_mm256_max_ps(a.v, b.v)}; }
  static KELVANO_SIMD_INLINE F select(M m, F yes, F no) { return {_mm256_blendv_ps(no.v, yes.v, m.v)}; }
  static KELVANO_SIMD_INLINE I min(I a, I b) { return {_mm256_min_epi32(a.v, b.v)}; }
  static KELVANO_SIMD_INLINE I max(I a, I b) { return {_mm256_max_epi32(a.v, b.v)}; }
  static KELVANO_SIMD_INLINE I select(M m, I yes, I no) {
    return {_mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(no.v), _mm256_castsi256_ps(yes.v), m.v))};
  }
  static KELVANO_SIMD_INLINE F round(F v) {
    return {_mm256_round_ps(v.v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)};
  }
  static KELVANO_SIMD_INLINE I to_int(F v) { return {_mm256_cvtps_epi32(v.v)}; }
  static KELVANO_SIMD_INLINE I to_int_toward_zero(F v) { return {_mm256_cvttps_epi32(v.v)}; }
  static KELVANO_SIMD_INLINE F to_float(I i) { return {_mm256_cvtepi32_ps(i.v)}; }
  static KELVANO_SIMD_INLINE I bits(F v) { return {_mm256_castps_si256(v.v)}; }
  static KELVANO_SIMD_INLINE F from_bits(I i) { return {_mm256_castsi256_ps(i.v)}; }
  template <int n>
  static KELVANO_SIMD_INLINE I shl(I i) { return {_mm256_slli_epi32(i.v, n)}; }
  template <int n>
  static KELVANO_SIMD_INLINE I shr(I i) { return {_mm256_srai_epi32(i.v, n)}; }
  template <int n>
  static KELVANO_SIMD_INLINE I shr_logical(I i) { return {_mm256_srli_epi32(i.v, n)}; }
  static KELVANO_SIMD_INLINE Table8 table8(const float* entries) { return {_mm256_loadu_ps(entries)}; }
  // vpermps reads the low three bits of each index.
  static KELVANO_SIMD_INLINE F lookup(Table8 t, I i) { return {_mm256_permutevar8x32_ps(t.v, i.v)}; }
  static KELVANO_SIMD_INLINE I load_int(const std::int32_t* p, Full) {
    return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p))};
  }
  static KELVANO_SIMD_INLINE I load_int(const std::int32_t* p, Part m) { return {_mm256_maskload_epi32(p, m.m)}; }
  static KELVANO_SIMD_INLINE std::uint32_t mask_bits(M m) {
    return static_cast<std::uint32_t>(_mm256_movemask_ps(m.v));
  }
  static KELVANO_SIMD_INLINE M mask_of(Full) { return {_mm256_castsi256_ps(_mm256_set1_epi32(-1))}; }
  static KELVANO_SIMD_INLINE M mask_of(Part m) { return {_mm256_castsi256_ps(m.m)}; }
  static KELVANO_SIMD_INLINE M both(M a, M b) { return {_mm256_and_ps(a.v, b.v)}; }
  static KELVANO_SIMD_INLINE float reduce_min(F v) {
    __m128 m = _mm_min_ps(_mm256_castps256_ps128(v.v), _mm256_extractf128_ps(v.v, 1));
    m = _mm_min_ps(m, _mm_movehl_ps(m, m));
    return _mm_cvtss_f32(_mm_min_ss(m, _mm_shuffle_ps(m, m, 1)));
  }
  static KELVANO_SIMD_INLINE float reduce_max(F v) {
    __m128 m = _mm_max_ps(_mm256_castps256_ps128(v.v), _mm256_extractf128_ps(v.v, 1));
    m = _mm_max_ps(m, _mm_movehl_ps(m, m));
    return _mm_cvtss_f32(_mm_max_ss(m, _mm_shuffle_ps(m, m, 1)));
  }
  static KELVANO_SIMD_INLINE std::uint32_t lane_bits(Full) { return 0xffu; }
  static KELVANO_SIMD_INLINE std::uint32_t lane_bits(Part m) {
    return static_cast<std::uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(m.m)));
  }
  static KELVANO_SIMD_INLINE std::size_t compress_indices(std::uint32_t bits, std::int32_t first, std::int32_t* out) {
    std::size_t n = 0;
    for (; bits != 0; bits &= bits - 1) out[n++] = first + __builtin_ctz(bits);
    return n;
  }
  static KELVANO_SIMD_INLINE I gather(const AnyInt32* p, I i, Full) {
    return {_mm256_i32gather_epi32(reinterpret_cast<const int*>(p), i.v, 4)};
  }
  static KELVANO_SIMD_INLINE I gather(const AnyInt32* p, I i, Part m) {
    return {_mm256_mask_i32gather_epi32(_mm256_setzero_si256(), reinterpret_cast<const int*>(p), i.v, m.m, 4)};
  }
  // AVX2 has no scatter: the lanes are stored one by one, in ascending order.
  static KELVANO_SIMD_INLINE void scatter(AnyInt32* p, I i, I v, Full) { scatter(p, i, v, Part{_mm256_set1_epi32(-1)}); }
  static KELVANO_SIMD_INLINE void scatter(AnyInt32* p, I i, I v, Part m) {
    alignas(32) std::int32_t index[8], value[8], active[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(index), i.v);
    _mm256_store_si256(reinterpret_cast<__m256i*>(value), v.v);
    _mm256_store_si256(reinterpret_cast<__m256i*>(active), m.m);
    for (int lane = 0; lane < 8; ++lane) {
      if (active[lane] != 0) p[index[lane]] = value[lane];
    }
  }
};

KELVANO_SIMD_INLINE Avx2::M operator<(Avx2::F a, Avx2::F b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_LT_OQ)}; }
KELVANO_SIMD_INLINE Avx2::M operator<=(Avx2::F a, Avx2::F b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_LE_OQ)}; }
KELVANO_SIMD_INLINE Avx2::M operator>(Avx2::F a, Avx2::F b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_GT_OQ)}; }
KELVANO_SIMD_INLINE Avx2::M operator>=(Avx2::F a, Avx2::F b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_GE_OQ)}; }
KELVANO_SIMD_INLINE Avx2::M operator==(Avx2::F a, Avx2::F b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_EQ_OQ)}; }
KELVANO_SIMD_INLINE Avx2::M operator!=(Avx2::F a, Avx2::F b) { return {_mm256_cmp_ps(a.v, b.v, _CMP_NEQ_UQ)}; }
KELVANO_SIMD_INLINE Avx2::M operator<(Avx2::I a, Avx2::I b) { return {_mm256_castsi256_ps(_mm256_cmpgt_epi32(b.v, a.v))}; }
KELVANO_SIMD_INLINE Avx2::M operator>(Avx2::I a, Avx2::I b) { return {_mm256_castsi256_ps(_mm256_cmpgt_epi32(a.v, b.v))}; }
KELVANO_SIMD_INLINE Avx2::M operator==(Avx2::I a, Avx2::I b) { return {_mm256_castsi256_ps(_mm256_cmpeq_epi32(a.v, b.v))}; }
#endif

#if KELVANO_SIMD_AVX512
// Sixteen lanes of AVX-512 (F, BW, DQ, VL).
struct Avx512 {
  static constexpr std::size_t lanes = 16;
  static constexpr bool has_scalef = true;

  struct F {
    __m512 v;
    friend KELVANO_SIMD_INLINE F operator+(F a, F b) { return {_mm512_add_ps(a.v, b.v)}; }
    friend KELVANO_SIMD_INLINE F operator-(F a, F b) { return {_mm512_sub_ps(a.v, b.v)}; }
    friend KELVANO_SIMD_INLINE F operator*(F a, F b) { return {_mm512_mul_ps(a.v, b.v)}; }
    friend KELVANO_SIMD_INLINE F operator/(F a, F b) { return {_mm512_div_ps(a.v, b.v)}; }
    friend KELVANO_SIMD_INLINE F operator-(F a) { return {_mm512_xor_ps(a.v, _mm512_set1_ps(-0.0f))}; }
  };
  struct M {
    __mmask16 v;
  };
  struct I {
    __m512i v;
    friend KELVANO_SIMD_INLINE I operator+(I a, I b) { return {_mm512_add_epi32(a.v, b.v)}; }
    friend KELVANO_SIMD_INLINE I operator-(I a, I b) { return {_mm512_sub_epi32(a.v, b.v)}; }
    friend KELVANO_SIMD_INLINE I operator*(I a, I b) { return {_mm512_mullo_epi32(a.v, b.v)}; }
    friend KELVANO_SIMD_INLINE I operator&(I a, I b) { return {_mm512_and_si512(a.v, b.v)}; }
    friend KELVANO_SIMD_INLINE I operator|(I a, I b) { return {_mm512_or_si512(a.v, b.v)}; }
    friend KELVANO_SIMD_INLINE I operator^(I a, I b) { return {_mm512_xor_si512(a.v, b.v)}; }
  };
  struct Part {
    __mmask16 m;
  };
  using Table8 = F;

  static KELVANO_SIMD_INLINE Part part(std::size_t n) {
    return {static_cast<__mmask16>((1u << n) - 1u)};
  }
  static KELVANO_SIMD_INLINE F load(const float* p, Full) { return {_mm512_loadu_ps(p)}; }
  static KELVANO_SIMD_INLINE F load(const float* p, Part m) { return {_mm512_maskz_loadu_ps(m.m, p)}; }
  static KELVANO_SIMD_INLINE void store(float* p, F v, Full) { _mm512_storeu_ps(p, v.v); }
  static KELVANO_SIMD_INLINE void store(float* p, F v, Part m) { _mm512_mask_storeu_ps(p, m.m, v.v); }
  static KELVANO_SIMD_INLINE F set(float x) { return {_mm512_set1_ps(x)}; }
  static KELVANO_SIMD_INLINE I set_int(std::int32_t i) { return {_mm512_set1_epi32(i)}; }

  static KELVANO_SIMD_INLINE F fma(F a, F b, F c) { return {_mm512_fmadd_ps(a.v, b.v, c.v)}; }
  static KELVANO_SIMD_INLINE F min(F a, F b) { return {_mm512_min_ps(a.v, b.v)}; }
  static KELVANO_SIMD_INLINE F max(F a, F b) { return {_mm512_max_ps(a.v, b.v)}; }
  static KELVANO_SIMD_INLINE F select(M m, F yes, F no) { return {_mm512_mask_blend_ps(m.v, no.v, yes.v)}; }
  static KELVANO_SIMD_INLINE I min(I a, I b) { return {_mm512_min_epi32(a.v, b.v)}; }
  static KELVANO_SIMD_INLINE I max(I a, I b) { return {_mm512_max_epi32(a.v, b.v)}; }
  static KELVANO_SIMD_INLINE I select(M m, I yes, I no) { return {_mm512_mask_blend_epi32(m.v, no.v, yes.v)}; }
  static KELVANO_SIMD_INLINE F round(F v) {
    return {_mm512_roundscale_ps(v.v, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC)};
  }
  static KELVANO_SIMD_INLINE I to_int(F v) { return {_mm512_cvtps_epi32(v.v)}; }
  static KELVANO_SIMD_INLINE I to_int_toward_zero(F v) { return {_mm512_cvttps_epi32(v.v)}; }
  static KELVANO_SIMD_INLINE F to_float(I i) { return {_mm512_cvtepi32_ps(i.v)}; }
  static KELVANO_SIMD_INLINE I bits(F v) { return {_mm512_castps_si512(v.v)}; }
  static KELVANO_SIMD_INLINE F from_bits(I i) { return {_mm512_castsi512_ps(i.v)}; }
  template <int n>
  static KELVANO_SIMD_INLINE I shl(I i) { return {_mm512_slli_epi32(i.v, n)}; }
  template <int n>
  static KELVANO_SIMD_INLINE I shr(I i) { return {_mm512_srai_epi32(i.v, n)}; }
  template <int n>
  static KELVANO_SIMD_INLINE I shr_logical(I i) { return {_mm512_srli_epi32(i.v, n)}; }
  // The eight entries twice, because vpermps over 16 lanes reads the low four bits of each index.
  static KELVANO_SIMD_INLINE Table8 table8(const float* entries) {
    return {_mm512_broadcast_f32x8(_mm256_loadu_ps(entries))};
  }
  static KELVANO_SIMD_INLINE F lookup(Table8 t, I i) { return {_mm512_permutexvar_ps(i.v, t.v)}; }
  static KELVANO_SIMD_INLINE I load_int(const std::int32_t* p, Full) { return {_mm512_loadu_si512(p)}; }
  static KELVANO_SIMD_INLINE I load_int(const std::int32_t* p, Part m) { return {_mm512_maskz_loadu_epi32(m.m, p)}; }
  static KELVANO_SIMD_INLINE F scalef(F v, F b) { return {_mm512_scalef_ps(v.v, b.v)}; }
  static KELVANO_SIMD_INLINE std::uint32_t mask_bits(M m) { return m.v; }
  static KELVANO_SIMD_INLINE M mask_of(Full) { return {0xffff}; }
  static KELVANO_SIMD_INLINE M mask_of(Part m) { return {m.m}; }
  static KELVANO_SIMD_INLINE M both(M a, M b) { return {static_cast<__mmask16>(a.v & b.v)}; }
  static KELVANO_SIMD_INLINE float reduce_min(F v) { return _mm512_reduce_min_ps(v.v); }
  static KELVANO_SIMD_INLINE float reduce_max(F v) { return _mm512_reduce_max_ps(v.v); }
  static KELVANO_SIMD_INLINE std::uint32_t lane_bits(Full) { return 0xffffu; }
  static KELVANO_SIMD_INLINE std::uint32_t lane_bits(Part m) { return m.m; }
  static KELVANO_SIMD_INLINE std::size_t compress_indices(std::uint32_t bits, std::int32_t first, std::int32_t* out) {
    const __m512i lanes = _mm512_add_epi32(_mm512_set1_epi32(first),
                                           _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
    _mm512_mask_compressstoreu_epi32(out, static_cast<__mmask16>(bits), lanes);
    return static_cast<std::size_t>(__builtin_popcount(bits));
  }
  static KELVANO_SIMD_INLINE I gather(const AnyInt32* p, I i, Full) { return {_mm512_i32gather_epi32(i.v, p, 4)}; }
  static KELVANO_SIMD_INLINE I gather(const AnyInt32* p, I i, Part m) {
    return {_mm512_mask_i32gather_epi32(_mm512_setzero_si512(), m.m, i.v, p, 4)};
  }
  static KELVANO_SIMD_INLINE void scatter(AnyInt32* p, I i, I v, Full) { _mm512_i32scatter_epi32(p, i.v, v.v, 4); }
  static KELVANO_SIMD_INLINE void scatter(AnyInt32* p, I i, I v, Part m) {
    _mm512_mask_i32scatter_epi32(p, m.m, i.v, v.v, 4);
  }
};

KELVANO_SIMD_INLINE Avx512::M operator<(Avx512::F a, Avx512::F b) { return {_mm512_cmp_ps_mask(a.v, b.v, _CMP_LT_OQ)}; }
KELVANO_SIMD_INLINE Avx512::M operator<=(Avx512::F a, Avx512::F b) { return {_mm512_cmp_ps_mask(a.v, b.v, _CMP_LE_OQ)}; }
KELVANO_SIMD_INLINE Avx512::M operator>(Avx512::F a, Avx512::F b) { return {_mm512_cmp_ps_mask(a.v, b.v, _CMP_GT_OQ)}; }
KELVANO_SIMD_INLINE Avx512::M operator>=(Avx512::F a, Avx512::F b) { return {_mm512_cmp_ps_mask(a.v, b.v, _CMP_GE_OQ)}; }
KELVANO_SIMD_INLINE Avx512::M operator==(Avx512::F a, Avx512::F b) { return {_mm512_cmp_ps_mask(a.v, b.v, _CMP_EQ_OQ)}; }
KELVANO_SIMD_INLINE Avx512::M operator!=(Avx512::F a, Avx512::F b) { return {_mm512_cmp_ps_mask(a.v, b.v, _CMP_NEQ_UQ)}; }
KELVANO_SIMD_INLINE Avx512::M operator<(Avx512::I a, Avx512::I b) { return {_mm512_cmplt_epi32_mask(a.v, b.v)}; }
KELVANO_SIMD_INLINE Avx512::M operator>(Avx512::I a, Avx512::I b) { return {_mm512_cmpgt_epi32_mask(a.v, b.v)}; }
KELVANO_SIMD_INLINE Avx512::M operator==(Avx512::I a, Avx512::I b) { return {_mm512_cmpeq_epi32_mask(a.v, b.v)}; }
#endif

// Runs body(j, Full{}) for each whole vector of n elements and then, if elements are left,
// body(j, S::part(n - j)) once: one body serves both, so the tail cannot drift from the rest.
template <class S, class Body>
KELVANO_SIMD_INLINE void for_each_block(std::size_t n, Body&& body) {
  std::size_t j = 0;
  for (; j + S::lanes <= n; j += S::lanes) body(j, Full{});
  if (j < n) body(j, S::part(n - j));
}

}  // namespace KELVANO_SIMD_NS
}  // namespace kelvano::simd
