/*
 * Drives the target's step loops over windows of node heights. The forward wrappers add smoothed
 * steps into double sums, one block of directions x thresholds per slot. The backward wrappers add
 * slopes times the upstream gradient into a dense nodes x directions float array. node_term_sums
 * checks batch, zeroes a dim_size x D x T double array and fills it through sum_steps.
 * node_term_transform then rounds those sums once into the dim_size x T x D float transform.
 */
#include "ect/node_sums.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

#include "ect/checks.h"

namespace kelvano {

void sum_steps(HeightWindow nh, const std::int64_t* slot, const NdArray<float>& lin,
               ThresholdBounds bounds, float scale, StepTerm term, double* sums) {
  const std::size_t n_thresholds = lin.extent(0);
  // With no node, direction or threshold there is nothing to add, so the loops are never entered
  // and the caller's sums keep their values.
  if (nh.nodes == 0 || nh.dirs == 0 || n_thresholds == 0) return;
  // The grouped node order goes to the loops alongside slot; an empty one is passed as a null
  // pointer.
  const std::vector<std::size_t> order = group_by_slot(slot, nh.nodes);
  step_loops().node_steps({nh.data, nh.row, slot, order.empty() ? nullptr : order.data(), lin.data(), bounds,
                           sums, nh.nodes, n_thresholds, nh.dirs, scale, term});
}

void sum_weighted_steps(HeightWindow nh, const std::int64_t* slot, const NdArray<float>& lin,
                        ThresholdBounds bounds, float scale, const double* weights,
                        std::ptrdiff_t weight_node, std::ptrdiff_t weight_dir, double* sums) {
  const std::size_t n_thresholds = lin.extent(0);
  if (nh.nodes == 0 || nh.dirs == 0 || n_thresholds == 0) return;
  const std::vector<std::size_t> order = group_by_slot(slot, nh.nodes);
  // The weighted loop always uses the plain step term, whatever the caller's kernel.
  step_loops().node_steps({nh.data, nh.row, slot, order.empty() ? nullptr : order.data(), lin.data(), bounds,
                           sums, nh.nodes, n_thresholds, nh.dirs, scale, StepTerm::step, weights, weight_node,
                           weight_dir});
}

void sum_slopes_and_values(HeightWindow nh, const std::int64_t* slot, const NdArray<float>& lin,
                           ThresholdBounds bounds, const float* upstream, std::ptrdiff_t g_block,
                           std::ptrdiff_t g_row, float scale, float* grad, float* values) {
  const std::size_t n_thresholds = lin.extent(0);
  if (nh.nodes == 0 || nh.dirs == 0 || n_thresholds == 0) return;
  // The slope loops take no grouped order: node i writes only its own row, grad + i * dirs, so no
  // two nodes share an output.
  step_loops().node_slopes({nh.data, nh.row, slot, lin.data(), bounds, upstream, g_block, g_row,
                            grad, nh.nodes, n_thresholds, nh.dirs, scale, SlopeTerm::step, values});
}

void sum_slopes(HeightWindow nh, const std::int64_t* slot, const NdArray<float>& lin,
                ThresholdBounds bounds, const float* upstream, std::ptrdiff_t g_block,
                std::ptrdiff_t g_row, float scale, SlopeTerm term, float* grad) {
  const std::size_t n_thresholds = lin.extent(0);
  if (nh.nodes == 0 || nh.dirs == 0 || n_thresholds == 0) return;
  step_loops().node_slopes({nh.data, nh.row, slot, lin.data(), bounds, upstream, g_block, g_row,
                            grad, nh.nodes, n_thresholds, nh.dirs, scale, term});
}

// Transposing out's view to [block][direction][threshold] and taking directions j0 .. j0 +
// sums.extent(1) - 1 gives both sides the same shape. One element-wise copy then does the placing
// and the float32 rounding.
void place_thresholds_before_directions(const NdArray<double>& sums, NdArray<float>& out,
                                        std::size_t j0) {
  // The copy runs in the sums' order, [block][direction][threshold], reading them in memory order.
  copy_elements(sums.view(), out.view().transposed({0, 2, 1}).subarray(1, j0, sums.extent(1)));
}

NdArray<double> zeroed_sums(std::initializer_list<std::uint64_t> extents,
                            std::source_location where) {
  Extents extent{};
  int ndim = 0;
  for (std::uint64_t n : extents) extent[ndim++] = static_cast<std::size_t>(n);
  // The size check uses float's element size, so an overflowing size fails exactly as the float32
  // transform would.
  const std::size_t cells = checked_element_count(ndim, extent, sizeof(float), where);
  if (cells == 0) return NdArray<double>::uninitialized(ndim, Extents{}, MemoryOrder::row_major, where);
  // Doubles need 8 bytes: PTRDIFF_MAX / 8 is 2^60 - 1, so 2^60 cells or more throws std::bad_alloc
  // before any allocation is requested.
  if (cells > static_cast<std::size_t>(PTRDIFF_MAX) / sizeof(double)) throw std::bad_alloc();
  return NdArray<double>::zeros(extents, MemoryOrder::row_major, where);
}

NdArray<float> rounded_transform(const NdArray<double>& sums, std::uint64_t blocks,
                                 std::size_t thresholds, std::size_t dirs) {
  // Left uninitialized because the placement from direction 0 writes every cell when sums has dirs
  // directions.
  auto out = NdArray<float>::uninitialized({blocks, thresholds, dirs});
  place_thresholds_before_directions(sums, out, 0);
  return out;
}

NdArray<double> node_term_sums(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                               const NdArray<float>& lin, std::uint64_t dim_size, float scale,
                               StepTerm term, std::source_location where) {
  const std::size_t n_nodes = nh.extent(0), n_dirs = nh.extent(1), n_thresholds = lin.extent(0);
  // Checked here because the loops index sums by batch entries without any check of their own.
  check_index_array(batch, n_nodes, dim_size, "batch", where);
  auto sums = zeroed_sums({dim_size, n_dirs, n_thresholds}, where);
  const ContiguousRows rows(nh);
  sum_steps(all_directions(*rows), batch.data(), lin, OwnedThresholdBounds(lin).get(), scale, term,
            sums.data());
  return sums;
}

NdArray<float> node_term_transform(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                              const NdArray<float>& lin, std::uint64_t dim_size, float scale,
                              StepTerm term, std::source_location where) {
  return rounded_transform(node_term_sums(nh, batch, lin, dim_size, scale, term, where), dim_size,
                           lin.extent(0), nh.extent(1));
}

NdArray<float> node_term_gradient(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                                  const NdArray<float>& lin, const NdArray<float>& grad_output,
                                  float scale, SlopeTerm term, std::source_location where) {
  const std::size_t n_nodes = nh.extent(0), n_dirs = nh.extent(1), n_thresholds = lin.extent(0);
  check_point_gradient(nh, batch, lin, grad_output, where);
  auto grad = NdArray<float>::zeros({n_nodes, n_dirs});
  // The early return skips the contiguous copies of nh and grad_output, and the gradient stays all
  // zeros.
  if (n_nodes == 0 || n_dirs == 0 || n_thresholds == 0) return grad;
  const ContiguousRows rows(nh);
  const ContiguousRows upstream(grad_output);
  // g_block and g_row are grad_output's own strides, so a grad_output larger than B x T x D is
  // read in place; only its directions must be contiguous.
  sum_slopes(all_directions(*rows), batch.data(), lin, OwnedThresholdBounds(lin).get(),
             upstream->data(), upstream->stride(0), upstream->stride(1), scale, term, grad.data());
  return grad;
}

}  // namespace kelvano
