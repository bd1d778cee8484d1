// The vector routines behind the hard-threshold counts (counts_body.h holds their bodies): the
// bucket rule, the counting of nodes into cells, and the turn of whole-number counts into float32
// running sums.
//
// Counts are uint32 cells laid out like the result, (graph, bucket, direction): cell (g, k, t)
// is cells[(g * R + k) * width + t].
#pragma once

#include <cstddef>
#include <cstdint>

#include "ect/counts.h"
#include "platform/cpu.h"

namespace kelvano {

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

// The three routines of one target (counts_body.h).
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
