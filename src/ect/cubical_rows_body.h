// The vector bodies of the image and volume transforms' rows (cubical_rows.h), instantiated for
// every target by cubical_rows.cpp (see simd/foreach_target.h; no include guard). The lanes are
// vertices of a row for the net contributions and directions for the heights.
#include <bit>
#include <cstddef>
#include <cstdint>

#include "core/compiler.h"
#include "ect/cubical_rows.h"
#include "simd/simd.h"

KELVANO_TARGET_BEGIN

template <class S>
void row_prefix(const float* const* rows, const float* x, int leading, std::size_t width, float* prefix) {
  for (std::size_t d = 0; d < width; d += S::lanes) {
    auto h = S::set(x[0]) * S::load(rows[0] + d, Full{});
    for (int k = 1; k < leading; ++k) h = S::fma(S::set(x[k]), S::load(rows[k] + d, Full{}), h);
    S::store(prefix + d, h, Full{});
  }
}

template <class S>
void net_row(const NetTerms& terms, std::size_t offset, std::size_t n, double* net) {
  using W = Wide<S>;
  for (std::size_t t = 0; t < n; t += S::lanes) {
    W sum = W::set(0.0);
    for (int q = 0; q < terms.count; ++q) {
      const W term = W::load(terms.term[q] + offset + t, Full{});
      sum = (terms.negative >> q & 1u) != 0 ? sum - term : sum + term;
    }
    W::store(net + t, sum, Full{});
  }
}

// The threshold rule's constants in lanes.
template <class S>
struct RuleLanes {
  typename S::F origin, scale, half, last_bucket, zero, low_fraction, high_fraction;
  typename S::I one, none, lane_offsets;
  const AnyInt32* padded;
  std::int32_t stride;

  explicit RuleLanes(const ThresholdRule& rule)
      : origin(S::set(rule.origin())), scale(S::set(rule.scale())), half(S::set(0.5f)),
        last_bucket(S::set(rule.last_bucket())), zero(S::set(0.0f)), low_fraction(S::set(rule.low_fraction())),
        high_fraction(S::set(rule.high_fraction())), one(S::set_int(1)), none(S::set_int(0)),
        padded(reinterpret_cast<const AnyInt32*>(rule.padded())), stride(static_cast<std::int32_t>(rule.size() + 1)) {
    alignas(64) static constexpr std::int32_t kLane[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
    lane_offsets = S::bits(S::load(reinterpret_cast<const float*>(kLane), Full{})) * S::set_int(stride);
  }
};

// The histogram offsets of the heights of entry z for directions d .. d + lanes - 1 of the
// block. A regular grid takes its one lookup, any other ExactGrid's rule lane by lane; both give
// the exact index, so the choice never shows in the offsets.
template <class S>
KELVANO_INLINE typename S::I index_of(typename S::F h, const ThresholdRule& rule, const RuleLanes<S>& r) {
  using I = typename S::I;
  I index;
  if (rule.regular()) {
    const auto q = (h - r.origin) * r.scale + r.half;
    const auto clamped = S::select(q > r.zero, S::min(q, r.last_bucket), r.zero);
    const I bucket = S::to_int_toward_zero(clamped);
    const auto fraction = clamped - S::to_float(bucket);
    if (S::mask_bits(S::both(fraction >= r.low_fraction, fraction <= r.high_fraction)) == 0) {
      index = bucket + S::select(fraction > r.high_fraction, r.one, r.none);
    } else {
      const auto threshold = S::from_bits(S::gather(r.padded, bucket, Full{}));
      index = bucket + S::select(threshold < h, r.one, r.none);
    }
  } else {
    alignas(64) float heights[S::lanes];
    alignas(64) std::int32_t found[S::lanes];
    S::store(heights, h, Full{});
    for (std::size_t l = 0; l < S::lanes; ++l) found[l] = rule.grid().first_at_or_above(heights[l]);
    index = S::bits(S::load(reinterpret_cast<const float*>(found), Full{}));
  }
  return index;
}

// Plain loops, which the compiler vectorises for each target: a maximum or minimum is exact, so
// every target gives the same values.
template <class V>
void largest(const V* a, const V* b, V* out, std::size_t n) {
  for (std::size_t t = 0; t < n; ++t) out[t] = a[t] > b[t] ? a[t] : b[t];
}
template <class V>
void least(const V* a, const V* b, V* out, std::size_t n) {
  for (std::size_t t = 0; t < n; ++t) out[t] = a[t] < b[t] ? a[t] : b[t];
}
inline void zero_where(double* p, std::size_t n, double value) {
  for (std::size_t t = 0; t < n; ++t) p[t] = p[t] == value ? 0.0 : p[t];
}

template <class S>
void row_indices(const float* values, std::size_t n, const ThresholdRule& rule, std::int32_t* out) {
  const RuleLanes<S> r(rule);
  for (std::size_t p = 0; p < n; p += S::lanes) {
    S::store(reinterpret_cast<float*>(out + p), S::from_bits(index_of<S>(S::load(values + p, Full{}), rule, r)), Full{});
  }
}

// Lanes d .. d + lanes - 1 are directions: their offsets for the height of entry z.
template <class S>
KELVANO_INLINE typename S::I offsets_of(const CodeBlock& b, const ThresholdRule& rule, const RuleLanes<S>& r,
                                        typename S::F z, std::size_t d) {
  const auto h = S::fma(z, S::load(b.last + d, Full{}), S::load(b.prefix + d, Full{}));
  return index_of<S>(h, rule, r) + S::set_int(static_cast<std::int32_t>(b.first + d) * r.stride) + r.lane_offsets;
}

template <class S>
void block_offsets(const CodeBlock& b, const ThresholdRule& rule, std::int32_t* out, std::size_t stride) {
  const RuleLanes<S> r(rule);
  for (std::size_t e = 0; e < b.count; ++e) {
    const auto z = S::set(b.z[e]);
    float* row = reinterpret_cast<float*>(out + e * stride);  // offsets stored as bits
    for (std::size_t d = 0; d < b.width; d += S::lanes) S::store(row + d, S::from_bits(offsets_of<S>(b, rule, r, z, d)), Full{});
  }
}

template <class S>
void entry_offsets(const CodeBlock& b, const ThresholdRule& rule, std::int32_t* out, std::size_t stride) {
  const RuleLanes<S> r(rule);
  for (std::size_t d = 0; d < b.width; ++d) {
    const auto last = S::set(b.last[d]), prefix = S::set(b.prefix[d]);
    const auto base = S::set_int(static_cast<std::int32_t>(b.first + d) * r.stride);
    float* row = reinterpret_cast<float*>(out + d * stride);  // offsets stored as bits
    for (std::size_t e = 0; e < b.count; e += S::lanes) {
      const auto h = S::fma(S::load(b.z + e, Full{}), last, prefix);
      S::store(row + e, S::from_bits(index_of<S>(h, rule, r) + base), Full{});
    }
  }
}

template <class S>
void block_heights(const CodeBlock& b, float* out, std::size_t stride) {
  for (std::size_t e = 0; e < b.count; ++e) {
    const auto z = S::set(b.z[e]);
    float* row = out + e * stride;
    for (std::size_t d = 0; d < b.width; d += S::lanes) {
      S::store(row + d, S::fma(z, S::load(b.last + d, Full{}), S::load(b.prefix + d, Full{})), Full{});
    }
  }
}

// A separate pass from the offsets': a load of a lane that a vector store has just written waits
// for the store on some cores.
template <class Acc>
void add_rows(const std::int32_t* const* rows, std::size_t count, std::size_t width, std::size_t step,
              const Acc* values, Acc* hist) {
  for (std::size_t e = 0; e < count; ++e) {
    const std::int32_t* offset = rows[e];
    const Acc value = values[e];
    for (std::size_t d = 0; d < width; ++d) hist[offset[d * step]] += value;
  }
}

// The entry of this target.
inline constexpr CubicalRowKernels cubical_row_kernels_entry{
    &largest<double>, &least<std::int16_t>, &largest<std::int16_t>, &least<std::int32_t>, &largest<std::int32_t>,
    &zero_where, &row_indices<Vec>, &row_prefix<Vec>, &net_row<Vec>, &block_offsets<Vec>, &entry_offsets<Vec>, &block_heights<Vec>, &add_rows<std::int32_t>, &add_rows<double>};

KELVANO_TARGET_END
