// The counting behind the hard-threshold kernels and their parallel twins, in two steps: nodes
// are counted into whole-number cells a tile at a time (a range of nodes times a range of
// directions), and the counts are then turned into the float32 result. The kernels count one
// tile of everything; the twins count many and add them up in between.
//
// Below the tiles, the vector routines of one target (count_tiles_body.h holds their bodies):
// the bucket rule of buckets.h, the counting of nodes into cells, and the turn of whole-number
// counts into float32 running sums. Counts are uint32 cells laid out like the result, (graph,
// bucket, direction): cell (g, k, t) is cells[(g * R + k) * width + t].
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/compiler.h"
#include "core/ndarray.h"
#include "ect/buckets.h"
#include "simd/cpu.h"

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


// The bucket rule for a resolution R of at most 2^24, where R - 1 and every bucket are floats.
struct SmallBucketRule {
  float factor;  // bucket_factor(R)
  float last;    // R - 1
};

// rows x width heights of consecutive directions, row r (one node) at h + r * row_stride, to be
// counted into cells of `width` directions.
struct HeightRows {
  const float* h;
  std::size_t rows, width;
  std::ptrdiff_t row_stride;
  const std::int64_t* groups;  // the graph of each row, or null when all are in graph 0
  std::int64_t first_group;    // the graph of cells[0]
  std::size_t resolution;
  std::uint32_t* cells;
};

// Adds one to the cell of every height of the run; needs R <= 2^24 and R * width <= 2^31.
using CountRows = void (*)(const HeightRows& run, SmallBucketRule rule);
// code[r * width + t] = bucket of h[r * row_stride + t], for rows x width heights.
using BucketCodes = void (*)(const float* h, std::size_t rows, std::size_t width, std::ptrdiff_t row_stride,
                             SmallBucketRule rule, std::uint32_t* code);
// Turns the counts (each below 2^31) of rows x width cells into the float32 running sums of each
// column, from row 0 downward.
using RunningSums = void (*)(float* cells, std::size_t rows, std::size_t width);

// The three routines of one target (count_tiles_body.h).
struct CountKernels {
  CountRows count_rows;
  BucketCodes bucket_codes;
  RunningSums running_sums;
};

// Those of the process's target (chosen_isa(), on the first call), and those of a given target,
// for the checks that compare them (a Failure if this CPU cannot run it).
const CountKernels& count_kernels();
const CountKernels& count_kernels(Isa isa);

}  // namespace kelvano
