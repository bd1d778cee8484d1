// Parallel twins of the hard-threshold counts. The work items are tiles of nodes (and, for long
// rows, of directions); each counts its tile as whole numbers into a private partial, and the
// calling thread adds the partials into the output in item order and forms the running sums.
//
// Why not one item per direction: a direction is a strided column of the (row-major) heights,
// and an item reading one would pull every cache line of nh through the memory system to use a
// sixteenth of it; even items of 16 directions (one cache line per row) read nh about four times
// over, because the hardware prefetchers fetch the neighbouring lines. Tiles of whole rows read
// nh once, in order. Since counts are whole numbers, adding the tiles' counts gives exactly the
// counts of the sequential kernels, and the running sums are formed by the same float32
// additions, so the bits do not depend on the tiling or on the worker count.
#include <algorithm>

#include "ect/checks.h"
#include "ect/counts.h"
#include "ect/counts_body.h"
#include "parallel/parallel_kernels.h"
#include "platform/pool.h"

namespace kelvano {

namespace {

// A tile has at most this many directions, so that a row is cut into pieces of several KiB.
constexpr std::size_t kTileDirections = 1024;
// A tile has at least this many heights, if there are so many, so that small calls stay small...
constexpr std::size_t kTileHeights = std::size_t{1} << 20;
// ...and the nodes are cut into at most this many ranges, since every range holds counts for all
// graphs it meets: the partials of a direction range take at most this many times its output.
constexpr std::size_t kMaxNodeRanges = 8;
// A range counts fewer than 2^30 nodes, so that its counts stay below 2^30 (see count_tile).
constexpr std::size_t kMaxRangeNodes = std::size_t{1} << 30;

std::size_t ceil_div(std::size_t a, std::size_t b) { return a / b + (a % b != 0); }

struct Tiling {
  std::size_t node_ranges, range_nodes, direction_ranges, range_directions;

  std::size_t items() const { return node_ranges * direction_ranges; }
};

Tiling plan(std::size_t n_nodes, std::size_t n_dirs) {
  if (n_nodes == 0 || n_dirs == 0) return {0, 0, 0, 0};
  const std::size_t direction_ranges = ceil_div(n_dirs, kTileDirections);
  const std::size_t range_directions = ceil_div(n_dirs, direction_ranges);
  std::size_t node_ranges = std::clamp<std::size_t>(n_nodes * range_directions / kTileHeights, 1, kMaxNodeRanges);
  node_ranges = std::max(node_ranges, ceil_div(n_nodes, kMaxRangeNodes));
  return {node_ranges, ceil_div(n_nodes, node_ranges), direction_ranges, range_directions};
}

// The counts of one tile, for the graphs first_group .. first_group + groups - 1.
struct TileCounts {
  CountTile tile;
  NdArray<std::uint32_t> cells;
};

NdArray<float> count_in_tiles(const NdArray<float>& nh, const std::int64_t* batch, std::uint64_t groups,
                              std::uint64_t resolution, NdArray<float> (*make_output)(std::uint64_t, std::uint64_t,
                                                                                      std::size_t)) {
  const std::size_t n_nodes = nh.extent(0), n_dirs = nh.extent(1);
  const Tiling tiling = plan(n_nodes, n_dirs);
  auto partials = parallel_map(tiling.items(), [&](std::size_t item) {
    const std::size_t node_begin = item % tiling.node_ranges * tiling.range_nodes;
    const std::size_t first = item / tiling.node_ranges * tiling.range_directions;
    CountTile tile{node_begin, std::min(n_nodes, node_begin + tiling.range_nodes), first,
                   std::min(tiling.range_directions, n_dirs - first), 0, 1};
    if (batch != nullptr) {
      const auto [low, high] = std::minmax_element(batch + tile.node_begin, batch + tile.node_end);
      tile.first_group = static_cast<std::size_t>(*low);
      tile.groups = static_cast<std::size_t>(*high - *low) + 1;
    }
    auto cells = NdArray<std::uint32_t>::zeros({tile.groups, resolution, tile.width});
    count_tile(nh, batch, resolution, tile, cells.data());
    return TileCounts{tile, std::move(cells)};
  });
  auto out = make_output(groups, resolution, n_dirs);
  // The output's cells hold whole-number counts until finish_counts turns them into sums.
  using CountWord = std::uint32_t __attribute__((may_alias));
  auto* counts = reinterpret_cast<CountWord*>(out.data());
  for (TileCounts& partial : partials) {
    const TileCounts tile_counts = std::move(partial);  // freed at the end of this step
    const CountTile& tile = tile_counts.tile;
    for (std::size_t g = 0; g < tile.groups; ++g) {
      for (std::size_t k = 0; k < resolution; ++k) {
        CountWord* to = counts + ((tile.first_group + g) * resolution + k) * n_dirs + tile.first;
        const std::uint32_t* from = tile_counts.cells.data() + (g * resolution + k) * tile.width;
        // Each addend is below 2^30 and each sum is capped at 2^24: no sum reaches 2^31.
        for (std::size_t t = 0; t < tile.width; ++t) to[t] = std::min(to[t] + from[t], kExactCount);
      }
    }
  }
  finish_counts(out.data(), groups, resolution, n_dirs);
  return out;
}

}  // namespace

NdArray<float> fast_ect_parallel(const NdArray<float>& nh, std::uint64_t resolution) {
  return count_in_tiles(nh, nullptr, 1, resolution, [](std::uint64_t, std::uint64_t r, std::size_t d) {
    return NdArray<float>::zeros({r, d});
  });
}

NdArray<float> fast_ect_batched_parallel(const NdArray<float>& nh,
                                         const NdArray<std::int64_t>& batch,
                                         std::uint64_t dim_size, std::uint64_t resolution) {
  // The items read the first N entries of batch; with no direction no item runs.
  if (nh.extent(1) > 0) check_index_array(batch, nh.extent(0), dim_size, "batch");
  return count_in_tiles(nh, batch.data(), dim_size, resolution, [](std::uint64_t g, std::uint64_t r, std::size_t d) {
    return NdArray<float>::zeros({g, r, d});
  });
}

}  // namespace kelvano
