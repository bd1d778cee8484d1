// Parallel twins of the hard-threshold counts. The work items are tiles: a range of nodes times a
// range of directions. Each item counts its tile as whole numbers into a private partial, and the
// calling thread adds the partials into the output in item order and forms the running sums.
//
// Why not one item per direction: a direction is a strided column of the (row-major) heights,
// and an item reading one pulls every cache line of nh through the memory system to use a
// sixteenth of it; even items of 16 directions (one cache line per row) read nh about four times
// over, because the hardware prefetchers fetch the neighbouring lines. Tiles of whole rows, or of
// long pieces of rows, read nh once and in order. Since counts are whole numbers, adding the
// tiles' counts gives exactly the counts of the sequential kernels, and the running sums are
// formed by the same float32 additions, so the bits depend neither on the tiling nor on the
// worker count.
#include <algorithm>
#include <vector>

#include "ect/checks.h"
#include "ect/count_tiles.h"
#include "ect/buckets.h"
#include "parallel/parallel_kernels.h"
#include "core/integers.h"
#include "parallel/pool.h"

namespace kelvano {

namespace {

// Items of fewer heights than this are not worth a worker; a call has at most kMaxItems items.
constexpr std::size_t kItemHeights = std::size_t{1} << 20;
constexpr std::size_t kMaxItems = 32;
// A range of directions is a piece of at least 1 KiB of each row, which the prefetchers stream.
constexpr std::size_t kMinRangeDirections = 256;
// A range has at most 2^30 nodes, so that count_tile needs no cap and its counts stay <= 2^30.
constexpr std::size_t kMaxRangeNodes = std::size_t{1} << 30;

// A range of nodes and the graphs its nodes belong to.
struct NodeRange {
  std::size_t begin, end, first_group, groups;
};

std::vector<NodeRange> node_ranges(std::size_t n_nodes, std::size_t count, const std::int64_t* batch) {
  std::vector<NodeRange> ranges;
  const std::size_t length = ceil_div(n_nodes, count);
  for (std::size_t begin = 0; begin < n_nodes; begin += length) {
    NodeRange range{begin, std::min(n_nodes, begin + length), 0, 1};
    if (batch != nullptr) {
      const auto [low, high] = std::minmax_element(batch + range.begin, batch + range.end);
      range.first_group = static_cast<std::size_t>(*low);
      range.groups = static_cast<std::size_t>(*high - *low) + 1;
    }
    ranges.push_back(range);
  }
  return ranges;
}

// The tiles: node ranges times direction ranges. Every node range holds counts for all graphs
// its nodes meet, so a shuffled batch makes each partial as large as the output: the nodes are
// cut into fewer ranges while the partials together would hold more cells than a quarter of the
// heights and twice the output.
struct Tiling {
  std::vector<NodeRange> nodes;
  std::size_t direction_ranges = 0, range_directions = 0;

  std::size_t items() const { return nodes.size() * direction_ranges; }
};

Tiling plan(std::size_t n_nodes, std::size_t n_dirs, const std::int64_t* batch, std::size_t groups,
            std::size_t resolution) {
  Tiling tiling;
  if (n_nodes == 0 || n_dirs == 0) return tiling;
  const std::size_t heights = n_nodes * n_dirs;
  const std::size_t items = std::clamp<std::size_t>(heights / kItemHeights, 1, kMaxItems);
  tiling.direction_ranges = std::clamp<std::size_t>(n_dirs / kMinRangeDirections, 1, items);
  tiling.range_directions = ceil_div(n_dirs, tiling.direction_ranges);
  tiling.direction_ranges = ceil_div(n_dirs, tiling.range_directions);
  const std::size_t budget = std::max(heights / 4, 2 * groups * resolution * n_dirs);
  const std::size_t fewest = ceil_div(n_nodes, kMaxRangeNodes);
  for (std::size_t count = std::max(items / tiling.direction_ranges, fewest);; count = std::max(count / 2, fewest)) {
    tiling.nodes = node_ranges(n_nodes, count, batch);
    std::size_t cells = 0;
    for (const NodeRange& range : tiling.nodes) cells += range.groups * resolution * n_dirs;
    if (cells <= budget || count == fewest) break;
  }
  return tiling;
}

// The partial result of one tile: its counts, for the graphs first_group .. first_group + groups - 1.
struct TilePartial {
  TileRanges tile;
  NdArray<std::uint32_t> cells;
};

// `make_output` allocates the zero-filled result once the items are done.
template <class MakeOutput>
NdArray<float> count_in_tiles(const NdArray<float>& nh, const std::int64_t* batch, std::uint64_t groups,
                              std::uint64_t resolution, MakeOutput make_output) {
  const std::size_t n_nodes = nh.extent(0), n_dirs = nh.extent(1);
  const Tiling tiling = plan(n_nodes, n_dirs, batch, groups, resolution);
  auto partials = parallel_map(tiling.items(), [&](std::size_t item) {
    const NodeRange& nodes = tiling.nodes[item % tiling.nodes.size()];
    const std::size_t first = item / tiling.nodes.size() * tiling.range_directions;
    const TileRanges tile{nodes.begin, nodes.end, first, std::min(tiling.range_directions, n_dirs - first),
                         nodes.first_group, nodes.groups};
    auto cells = NdArray<std::uint32_t>::zeros({tile.groups, resolution, tile.width});
    count_tile(nh, batch, resolution, tile, cells.data());
    return TilePartial{tile, std::move(cells)};
  });
  auto out = make_output();
  // The output's cells hold whole-number counts until finish_counts turns them into sums.
  auto* counts = reinterpret_cast<CountWord*>(out.data());
  for (TilePartial& partial : partials) {
    const TilePartial placed = std::move(partial);  // freed at the end of this step
    const TileRanges& tile = placed.tile;
    for (std::size_t g = 0; g < tile.groups; ++g) {
      for (std::size_t k = 0; k < resolution; ++k) {
        CountWord* to = counts + ((tile.first_group + g) * resolution + k) * n_dirs + tile.first;
        const std::uint32_t* from = placed.cells.data() + (g * resolution + k) * tile.width;
        // Each addend is at most 2^30 and each sum is capped at 2^24: no sum reaches 2^31.
        for (std::size_t t = 0; t < tile.width; ++t) to[t] = std::min(to[t] + from[t], kExactCount);
      }
    }
  }
  finish_counts(out.data(), groups, resolution, n_dirs);
  return out;
}

}  // namespace

NdArray<float> fast_ect_parallel(const NdArray<float>& nh, std::uint64_t resolution) {
  return count_in_tiles(nh, nullptr, 1, resolution,
                        [&] { return NdArray<float>::zeros({resolution, nh.extent(1)}); });
}

NdArray<float> fast_ect_batched_parallel(const NdArray<float>& nh,
                                         const NdArray<std::int64_t>& batch,
                                         std::uint64_t dim_size, std::uint64_t resolution) {
  // The items read the first N entries of batch; with no direction no item runs.
  if (nh.extent(1) > 0) check_index_array(batch, nh.extent(0), dim_size, "batch");
  return count_in_tiles(nh, batch.data(), dim_size, resolution,
                        [&] { return NdArray<float>::zeros({dim_size, resolution, nh.extent(1)}); });
}

}  // namespace kelvano
