// The smoothed sums over nodes shared by every smoothed kernel: the forward sums of steps (or
// bumps) into slots, and the backward sums of slopes times the upstream gradient. A kernel runs
// them over all its directions at once, or, in parallel, over windows of directions: a cell's
// bits do not depend on which other directions share the call. Forward sums are kept in double
// and rounded to float32 once, when they are placed into the transform.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <source_location>

#include "ect/step_loops.h"
#include "core/ndarray.h"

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
// order, `sums` being blocks of dirs x T doubles, one per slot. slot must hold the window's
// nodes' in-range entries.
void sum_steps(HeightWindow nh, const std::int64_t* slot, const NdArray<float>& lin,
               ThresholdBounds bounds, float scale, StepTerm term, double* sums);

// The weighted sums of steps: sums[slot[i]][j][k] += w * step(lin[k], nh[i][j]), w =
// weights[i * weight_node + j * weight_dir] (see NodeSteps), the rest as sum_steps.
void sum_weighted_steps(HeightWindow nh, const std::int64_t* slot, const NdArray<float>& lin,
                        ThresholdBounds bounds, float scale, const double* weights,
                        std::ptrdiff_t weight_node, std::ptrdiff_t weight_dir, double* sums);

// grad[i][j] = sum over k (ascending, from +0) of slope(step(lin[k], nh[i][j])) * g[slot[i]][k][j],
// with g[b][k][j] at upstream[b * g_block + k * g_row + j] and grad dense (nodes x dirs).
void sum_slopes(HeightWindow nh, const std::int64_t* slot, const NdArray<float>& lin,
                ThresholdBounds bounds, const float* upstream, std::ptrdiff_t g_block,
                std::ptrdiff_t g_row, float scale, SlopeTerm term, float* grad);

// sum_slopes of the steps, and in the same pass values[i][j] = sum over k (ascending, from +0) of
// step(lin[k], nh[i][j]) * g[slot[i]][k][j], dense like grad: the gradients of a weighted transform
// with respect to a node's height (before its weight) and to its weight.
void sum_slopes_and_values(HeightWindow nh, const std::int64_t* slot, const NdArray<float>& lin,
                           ThresholdBounds bounds, const float* upstream, std::ptrdiff_t g_block,
                           std::ptrdiff_t g_row, float scale, float* grad, float* values);

// [block][direction][threshold] -> out[block][threshold][direction] for directions
// j0 .. j0 + sums.extent(1) - 1 of out (the layout of the transform array), each rounded to
// float32.
void place_thresholds_before_directions(const NdArray<double>& sums, NdArray<float>& out,
                                        std::size_t j0);

// Zeroed double sums of the given extents, for a transform whose float32 array has them too: a
// size that overflows raises the Failure that array would. An empty transform needs no sums and
// gets an array of no extent (its extents may be too large for doubles); a non-empty one too large
// for doubles has 2^60 cells or more, which no float32 array could hold either: std::bad_alloc.
NdArray<double> zeroed_sums(std::initializer_list<std::uint64_t> extents,
                            std::source_location where = std::source_location::current());

// The transform, a blocks x T x D array, of the double sums laid out [block][direction]
// [threshold] (of no extent, when the transform is empty).
NdArray<float> rounded_transform(const NdArray<double>& sums, std::uint64_t blocks,
                                 std::size_t thresholds, std::size_t dirs);

// sums[batch[i], j, k] += term(step(lin[k], nh[i, j])) over nodes i in ascending order: the
// zeroed_sums of a dim_size x D x T array. Only the first N entries of batch are used.
NdArray<double> node_term_sums(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                               const NdArray<float>& lin, std::uint64_t dim_size, float scale,
                               StepTerm term,
                               std::source_location where = std::source_location::current());

// The transform of those sums: out[batch[i], k, j], a dim_size x T x D array.
NdArray<float> node_term_transform(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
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
