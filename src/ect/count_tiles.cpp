#include "ect/count_tiles.h"

#include <algorithm>

#include "simd/dispatch.h"

#define KELVANO_TARGET_BODY "ect/count_tiles_body.h"
#include "simd/foreach_target.h"

namespace kelvano {

KELVANO_DEFINE_DISPATCH(CountKernels, count_kernels, count_kernels_entry)

namespace {

// Heights bucketed per call of a target's routine: their codes stay in the level-1 cache.
constexpr std::size_t kChunk = 2048;
// Nodes counted between two caps of the counts at 2^24, so that no count reaches 2^31.
constexpr std::size_t kPassNodes = std::size_t{1} << 30;
// The node-by-node vector count wants this many directions to fill its vectors, and its cell
// offsets are int32.
constexpr std::size_t kRowWiseWidth = 8;
constexpr std::size_t kMaxCellIndex = std::size_t{1} << 31;

// Resolutions up to 2^24: the vector bucket rule of this CPU.
struct VectorRule {
  using Code = std::uint32_t;
  BucketCodes codes;
  SmallBucketRule rule;
  void operator()(const float* h, std::size_t rows, std::size_t width, std::ptrdiff_t row_stride,
                  Code* code) const {
    codes(h, rows, width, row_stride, rule, code);
  }
};

// Larger resolutions, whose buckets need not be floats: the rule height by height.
struct WideRule {
  using Code = std::uint64_t;
  float factor;
  std::uint64_t resolution;
  void operator()(const float* h, std::size_t rows, std::size_t width, std::ptrdiff_t row_stride,
                  Code* code) const {
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t t = 0; t < width; ++t) {
        code[r * width + t] = bucket(h[static_cast<std::ptrdiff_t>(r) * row_stride + t], factor, resolution);
      }
    }
  }
};

// What a counting pass works on: the heights, the graph of each node (null: all in graph 0), and
// the cells of the directions first .. first + width - 1 and of the graphs from first_group on.
struct CountPass {
  const NdArray<float>& nh;
  const std::int64_t* groups;
  std::int64_t first_group;
  std::size_t resolution, first, width;
  CountWord* cells;

  CountWord* group_cells(std::size_t i) const {
    return groups == nullptr ? cells : cells + static_cast<std::size_t>(groups[i] - first_group) * resolution * width;
  }
};

// The general count for nodes [begin, end): bucket codes a chunk at a time along whichever axis
// of nh is contiguous (an owned array is dense, so one of them is), then one addition per code.
template <class Rule>
void count_by_codes(const CountPass& c, const Rule& rule, std::size_t begin, std::size_t end) {
  const NdArray<float>& nh = c.nh;
  typename Rule::Code code[kChunk];
  if (nh.stride(1) == 1) {
    const std::ptrdiff_t row_stride = nh.stride(0);
    // Rows longer than a chunk are taken a chunk of directions at a time.
    for (std::size_t c0 = 0; c0 < c.width; c0 += kChunk) {
      const std::size_t w = std::min(kChunk, c.width - c0), rows_per_chunk = kChunk / w;
      // Whole rows that follow each other in memory are one run of heights.
      const bool flat = row_stride == static_cast<std::ptrdiff_t>(w);
      for (std::size_t i = begin; i < end; i += rows_per_chunk) {
        const std::size_t rows = std::min(rows_per_chunk, end - i);
        const float* h = &nh(i, c.first + c0);
        if (flat) {
          rule(h, 1, rows * w, 0, code);
        } else {
          rule(h, rows, w, row_stride, code);
        }
        for (std::size_t r = 0; r < rows; ++r) {
          CountWord* cells = c.group_cells(i + r) + c0;
          const auto* row_codes = code + r * w;
          for (std::size_t t = 0; t < w; ++t) ++cells[row_codes[t] * c.width + t];
        }
      }
    }
  } else {
    for (std::size_t t = 0; t < c.width; ++t) {
      for (std::size_t i = begin; i < end; i += kChunk) {
        const std::size_t m = std::min(kChunk, end - i);
        rule(&nh(i, c.first + t), 1, m, 0, code);
        for (std::size_t s = 0; s < m; ++s) ++c.group_cells(i + s)[code[s] * c.width + t];
      }
    }
  }
}

void count_nodes(const CountPass& c, std::size_t begin, std::size_t end) {
  const CountKernels& kernels = count_kernels();
  const float factor = bucket_factor(c.resolution);
  if (c.resolution > kExactCount) return count_by_codes(c, WideRule{factor, c.resolution}, begin, end);
  const SmallBucketRule rule{factor, static_cast<float>(c.resolution - 1)};
  const bool row_wise = c.nh.stride(1) == 1 && c.width >= kRowWiseWidth && c.resolution * c.width <= kMaxCellIndex;
  if (!row_wise) return count_by_codes(c, VectorRule{kernels.bucket_codes, rule}, begin, end);
  const std::size_t rows_per_call = std::max<std::size_t>(1, kChunk / c.width);
  for (std::size_t i = begin; i < end; i += rows_per_call) {
    kernels.count_rows({&c.nh(i, c.first), std::min(rows_per_call, end - i), c.width, c.nh.stride(0),
                c.groups == nullptr ? nullptr : c.groups + i, c.first_group, c.resolution,
                reinterpret_cast<std::uint32_t*>(c.cells)},
               rule);
  }
}

}  // namespace

void count_tile(const NdArray<float>& nh, const std::int64_t* groups, std::uint64_t resolution,
                const TileRanges& tile, CountWord* cells) {
  if (resolution == 0 || tile.width == 0) return;  // no cell to count into
  const CountPass pass{nh,         groups,     static_cast<std::int64_t>(tile.first_group),
                       resolution, tile.first, tile.width,
                       cells};
  const std::size_t n_cells = tile.groups * resolution * tile.width;
  for (std::size_t begin = tile.node_begin; begin < tile.node_end; begin += kPassNodes) {
    if (begin > tile.node_begin) {
      // The cap loses nothing: the sums read min(count, 2^24) anyway.
      for (std::size_t c = 0; c < n_cells; ++c) pass.cells[c] = std::min<std::uint32_t>(pass.cells[c], kExactCount);
    }
    count_nodes(pass, begin, std::min(tile.node_end, begin + kPassNodes));
  }
}

void finish_counts(float* cells, std::size_t groups, std::uint64_t resolution, std::size_t width) {
  // Nothing to sum; and an empty result may claim any number of groups.
  if (resolution == 0 || width == 0) return;
  const RunningSums sums = count_kernels().running_sums;
  for (std::size_t g = 0; g < groups; ++g) sums(cells + g * resolution * width, resolution, width);
}

}  // namespace kelvano
