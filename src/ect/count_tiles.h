// The counting behind the hard-threshold kernels and their parallel twins, in two steps: nodes
// are counted into whole-number cells a tile at a time (a range of nodes times a range of
// directions), and the counts are then turned into the float32 result. The kernels count one
// tile of everything; the twins count many and add them up in between.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/compiler.h"
#include "platform/ndarray.h"

namespace kelvano {

// Counts are added through this type, which may alias the float storage of the result they are
// counted into.
using CountWord = std::uint32_t KELVANO_MAY_ALIAS;

// The nodes node_begin .. node_end - 1 and directions first .. first + width - 1 of a tile, whose
// nodes belong to the graphs first_group .. first_group + groups - 1.
struct TileRanges {
  std::size_t node_begin, node_end, first, width, first_group, groups;
};

// Counts the tile's nodes as whole numbers: for every node i, graph g = groups[i] (0 when
// `groups` is null) and direction first + t in which i's bucket is k, adds one to cell
// [g - first_group][k][t] of `cells` (row-major, tile.groups x R x width). When the tile has more
// than 2^30 nodes the counts are capped at kExactCount along the way, so that every cell stays
// below 2^31.
void count_tile(const NdArray<float>& nh, const std::int64_t* groups, std::uint64_t resolution,
                const TileRanges& tile, CountWord* cells);

// Turns groups x R x width counts, each below 2^31, in place into the float32 result: per graph
// and direction the running sums from the lowest threshold upward of min(count, kExactCount),
// the value of a float32 cell that received `count` additions of 1.0. So the result has the bits
// of the float32 rule of the kernels whatever the order in which nodes were counted, and tiles
// counted apart can be added (as whole numbers, capped at kExactCount) before.
void finish_counts(float* cells, std::size_t groups, std::uint64_t resolution, std::size_t width);

}  // namespace kelvano
