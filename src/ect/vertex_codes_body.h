// The vector bodies of the vertex codes (vertex_codes.h), instantiated for every target by
// vertex_codes.cpp (see simd/foreach_target.h; no include guard). The lanes are directions.
#include <cstddef>
#include <cstdint>

#include "core/compiler.h"
#include "ect/vertex_codes.h"
#include "simd/simd.h"
#include "simd/simd_loops.h"

KELVANO_TARGET_BEGIN

template <class S>
void row_prefix(const float* const* rows, const float* x, int leading, std::size_t width, float* prefix) {
  for_each_block<S>(width, [&](std::size_t d, auto part) {
    auto h = S::set(x[0]) * S::load(rows[0] + d, part);
    for (int k = 1; k < leading; ++k) h = S::fma(S::set(x[k]), S::load(rows[k] + d, part), h);
    S::store(prefix + d, h, part);
  });
}

// The heights of a block go through the regular rule's one lookup, or lane by lane through
// ExactGrid's rule; both give the exact index, so the choice never shows in the offsets.
template <class S>
void block_codes(const CodeBlock& b, const ThresholdRule& rule) {
  using I = typename S::I;
  alignas(64) static constexpr std::int32_t kLane[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const auto stride = static_cast<std::int32_t>(rule.size() + 1);
  const I lane_offsets = S::bits(S::load(reinterpret_cast<const float*>(kLane), Full{})) * S::set_int(stride);
  const auto origin = S::set(rule.origin()), scale = S::set(rule.scale()), half = S::set(0.5f);
  const auto last_bucket = S::set(rule.last_bucket()), zero = S::set(0.0f);
  const I one = S::set_int(1), none = S::set_int(0);
  const auto* padded = reinterpret_cast<const AnyInt32*>(rule.padded());
  for (std::size_t e = 0; e < b.count; ++e) {
    const auto z = S::set(b.z[e]);
    float* out = reinterpret_cast<float*>(b.out + e * b.width);  // offsets stored as bits
    for_each_block<S>(b.width, [&](std::size_t d, auto part) {
      const auto h = S::fma(z, S::load(b.last + d, part), S::load(b.prefix + d, part));
      I index;
      if (rule.regular()) {
        const auto q = (h - origin) * scale + half;
        const I bucket = S::to_int_toward_zero(S::select(q > zero, S::min(q, last_bucket), zero));
        const auto threshold = S::from_bits(S::gather(padded, bucket, part));
        index = bucket + S::select(threshold < h, one, none);
      } else {
        alignas(64) float heights[S::lanes];
        alignas(64) std::int32_t found[S::lanes];
        S::store(heights, h, Full{});
        for (std::size_t l = 0; l < S::lanes; ++l) found[l] = rule.grid().first_at_or_above(heights[l]);
        index = S::bits(S::load(reinterpret_cast<const float*>(found), Full{}));
      }
      const I offset = index + S::set_int(static_cast<std::int32_t>(b.first + d) * stride) + lane_offsets;
      S::store(out + d, S::from_bits(offset), part);
    });
  }
}

// The entry of this target.
inline constexpr VertexCodeKernels vertex_code_kernels_entry{&row_prefix<Vec>, &block_codes<Vec>};

KELVANO_TARGET_END
