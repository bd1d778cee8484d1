// The vector bodies of the count routines (count_tiles.h), instantiated for every target by
// count_tiles.cpp (see simd/foreach_target.h; no include guard).
#include <cstddef>
#include <cstdint>

#include "core/compiler.h"
#include "ect/count_tiles.h"
#include "simd/simd.h"
#include "simd/simd_loops.h"

KELVANO_TARGET_BEGIN

// The bucket rule of buckets.h: x = (h + 1) * factor, then the whole part of x clamped to
// 0 .. R - 1. max(x, 0) gives 0 for a NaN x, min(., R - 1) catches +inf and everything at or
// beyond the last cell, and since R - 1 is a whole float, clamping before dropping the fraction
// equals clamping after.
template <class S>
KELVANO_INLINE typename S::I bucket_of(typename S::F h, SmallBucketRule rule) {
  const typename S::F x = (h + S::set(1.0f)) * S::set(rule.factor);
  return S::to_int_toward_zero(S::min(S::max(x, S::set(0.0f)), S::set(rule.last)));
}

// The lanes of a vector are distinct directions of one node, so their cells differ and one
// gather, add and scatter counts them all. The heights about 4 KiB ahead are fetched early: the
// gathers and scatters keep the core from running ahead far enough to hide the memory latency
// (measured: a third of the time goes without).
template <class S>
void count_rows(const HeightRows& run, SmallBucketRule rule) {
  constexpr std::size_t kAheadFloats = 1024;
  const std::ptrdiff_t ahead = static_cast<std::ptrdiff_t>(kAheadFloats / run.width + 1) * run.row_stride;
  alignas(64) static constexpr std::int32_t kLane[16] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15};
  const auto lanes = S::bits(S::load(reinterpret_cast<const float*>(kLane), Full{}));
  const auto width = S::set_int(static_cast<std::int32_t>(run.width));
  const auto one = S::set_int(1);
  const std::size_t group_cells = run.resolution * run.width;
  for (std::size_t r = 0; r < run.rows; ++r) {
    const float* in = run.h + static_cast<std::ptrdiff_t>(r) * run.row_stride;
    AnyInt32* cells = reinterpret_cast<AnyInt32*>(run.cells);
    if (run.groups != nullptr) cells += static_cast<std::size_t>(run.groups[r] - run.first_group) * group_cells;
    for_each_block<S>(run.width, [&](std::size_t t, auto part) {
      KELVANO_PREFETCH(in + ahead + t);
      const auto cell = bucket_of<S>(S::load(in + t, part), rule) * width + lanes;
      S::scatter(cells + t, cell, S::gather(cells + t, cell, part) + one, part);
    });
  }
}

template <class S>
void bucket_codes(const float* h, std::size_t rows, std::size_t width, std::ptrdiff_t row_stride,
                  SmallBucketRule rule, std::uint32_t* code) {
  for (std::size_t r = 0; r < rows; ++r) {
    const float* in = h + static_cast<std::ptrdiff_t>(r) * row_stride;
    float* out = reinterpret_cast<float*>(code + r * width);  // stored as bits, never as values
    for_each_block<S>(width, [&](std::size_t t, auto part) {
      S::store(out + t, S::from_bits(bucket_of<S>(S::load(in + t, part), rule)), part);
    });
  }
}

// Column by column, a vector of columns at a time: s = +0, then s = s + min(c, 2^24) for each
// row, the float32 addition of the sequential rule (+0 + c is c, so row 0 keeps its count).
template <class S>
void running_sums(float* cells, std::size_t rows, std::size_t width) {
  using F = typename S::F;
  const auto cap = S::set_int(static_cast<std::int32_t>(kExactCount));
  for_each_block<S>(width, [&](std::size_t t, auto part) {
    F sum = S::set(0.0f);
    for (std::size_t k = 0; k < rows; ++k) {
      float* at = cells + k * width + t;
      sum = sum + S::to_float(S::min(S::bits(S::load(at, part)), cap));
      S::store(at, sum, part);
    }
  });
}

// The entry of this target.
inline constexpr CountKernels count_kernels_entry{&count_rows<Vec>, &bucket_codes<Vec>, &running_sums<Vec>};

KELVANO_TARGET_END
