// The smoothed sums over nodes shared by every smoothed kernel: the forward sums of steps (or
// bumps) into slots, and the backward sums of slopes times the upstream gradient. A kernel runs
// them over all its directions at once, or, in parallel, over windows of directions: a cell's
// bits do not depend on which other directions share the call.
#pragma once

#include <cstdint>
#include <source_location>

#include "ect/step_loops.h"
#include "platform/ndarray.h"

namespace kelvano {

// Directions j0 .. j0 + dirs - 1 of a height matrix whose rows are contiguous along the
// directions: nh[i][j0 + j] at data[i * row + j].
struct HeightWindow {
  const float* data;
  std::ptrdiff_t row;
  std::size_t nodes, dirs;
};

// The whole of nh (rows contiguous, as ContiguousRows provides).
inline HeightWindow all_directions(const NdArray<float>& rows) {
  return {rows.data(), rows.stride(0), rows.extent(0), rows.extent(1)};
}
inline HeightWindow directions(HeightWindow all, std::size_t j0, std::size_t dirs) {
  return {all.data + j0, all.row, all.nodes, dirs};
}

// sums[slot[i]][j][k] += term(step(lin[k], nh[i][j])) over the window's nodes i in ascending
// order, `sums` being zeroed blocks of dirs x T floats, one per slot. slot must hold the
// window's nodes' in-range entries.
void sum_steps(HeightWindow nh, const std::int64_t* slot, const NdArray<float>& lin,
               ThresholdBounds bounds, float scale, StepTerm term, float* sums);

// grad[i][j] = sum over k (ascending, from +0) of slope(step(lin[k], nh[i][j])) * g[slot[i]][k][j],
// with g[b][k][j] at upstream[b * g_block + k * g_row + j] and grad dense (nodes x dirs).
void sum_slopes(HeightWindow nh, const std::int64_t* slot, const NdArray<float>& lin,
                ThresholdBounds bounds, const float* upstream, std::ptrdiff_t g_block,
                std::ptrdiff_t g_row, float scale, SlopeTerm term, float* grad);

// [block][direction][threshold] -> out[block][threshold][direction] for directions
// j0 .. j0 + sums.extent(1) - 1 of out (the layout of the transform array).
void place_thresholds_before_directions(const NdArray<float>& sums, NdArray<float>& out,
                                        std::size_t j0);

// out[batch[i], k, j] += term(step(lin[k], nh[i, j])) over nodes i in ascending order: a
// dim_size x T x D array. Only the first N entries of batch are used.
NdArray<float> sum_node_terms(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                              const NdArray<float>& lin, std::uint64_t dim_size, float scale,
                              StepTerm term,
                              std::source_location where = std::source_location::current());

// grad[i, j] = sum over k (ascending, from +0) of slope(step(lin[k], nh[i, j])) *
// grad_output[batch[i], k, j]: an N x D array. grad_output may be larger than B x T x D.
NdArray<float> node_term_gradient(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                                  const NdArray<float>& lin, const NdArray<float>& grad_output,
                                  float scale, SlopeTerm term,
                                  std::source_location where = std::source_location::current());

}  // namespace kelvano
