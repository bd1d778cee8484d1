// The hard-threshold transform: per direction, how many nodes lie below each of R thresholds
// spread over [-1, 1].
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

#include "platform/ndarray.h"

namespace kelvano {

NdArray<float> fast_ect(const NdArray<float>& nh, std::uint64_t resolution);

NdArray<float> fast_ect_batched(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                                std::uint64_t dim_size, std::uint64_t resolution);

// The counting behind both kernels and their parallel twins, in two steps.
//
// count_tile counts the nodes node_begin .. node_end - 1 for the directions first .. first +
// width - 1 as whole numbers: for every node i, graph g = groups[i] (0 when `groups` is null) and
// direction first + t in which i's bucket is k, it adds one to cell [g - first_group][k][t] of
// `cells` (uint32, row-major, tile.groups x R x width). The graphs of the tile's nodes must lie in
// first_group .. first_group + tile.groups - 1. When the tile has more than 2^30 nodes the counts
// are capped at 2^24 (kExactCount of count_kernels.h) along the way, so that every cell stays below
// 2^31.
//
// finish_counts then turns groups x R x width such counts, each below 2^31, in place into the
// float32 result: per graph and direction the running sums from the lowest threshold upward of
// min(count, 2^24), the value of a float32 cell that received `count` additions of 1.0. So the
// result has the bits of the float32 rule of the kernels whatever the order in which nodes are
// counted, and tiles counted apart can be added (as whole numbers, capped at 2^24) before.
struct CountTile {
  std::size_t node_begin, node_end, first, width, first_group, groups;
};

void count_tile(const NdArray<float>& nh, const std::int64_t* groups, std::uint64_t resolution,
                const CountTile& tile, std::uint32_t* cells);

void finish_counts(float* cells, std::size_t groups, std::uint64_t resolution, std::size_t width);

// The bucket rule, shared by every counting path so that all place a height in the same cell.
// `factor` is bucket_factor(resolution), computed once per call.
inline float bucket_factor(std::uint64_t resolution) {
  return static_cast<float>(resolution) * 0.5f;  // the halving is exact
}

// floor((h + 1) * R / 2) in float32, clamped to 0 .. R - 1. The float-to-integer conversion
// saturates instead of being undefined: NaN and negative values give 0, values of 2^64 and more
// (+inf included) the largest count. Needs resolution >= 1.
inline std::uint64_t bucket(float h, float factor, std::uint64_t resolution) {
  const float x = (h + 1.0f) * factor;
  std::uint64_t b;
  if (!(x >= 0.0f)) {
    b = 0;
  } else if (x >= 0x1p64f) {
    b = std::numeric_limits<std::uint64_t>::max();
  } else {
    b = static_cast<std::uint64_t>(x);
  }
  return b < resolution - 1 ? b : resolution - 1;
}

}  // namespace kelvano
