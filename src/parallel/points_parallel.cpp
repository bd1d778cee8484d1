// Parallel twins of the smoothed point and channel kernels. A work item is a window of
// consecutive directions: it runs the sequential kernels' own loops over its directions and all
// nodes in ascending order, so every cell gets the same additions in the same order as in the
// twin, into double sums that are rounded once where they are placed. (An item of a single
// direction would leave the vector lanes to the thresholds, lose the twins' skipping of saturated
// thresholds and read a strided column of nh: per step it was about 1.5 times slower.) The
// windows are those of partials.h. With no direction no item runs, so nothing is checked.
#include "ect/channel_slots.h"
#include "ect/channels.h"
#include "ect/checks.h"
#include "ect/node_sums.h"
#include "parallel/parallel_kernels.h"
#include "parallel/partials.h"

namespace kelvano {

NdArray<float> ect_points_forward_parallel(const NdArray<float>& nh,
                                           const NdArray<std::int64_t>& batch,
                                           const NdArray<float>& lin, std::uint64_t dim_size,
                                           float scale) {
  const std::size_t n_nodes = nh.extent(0), n_dirs = nh.extent(1), n_thresholds = lin.extent(0);
  if (n_dirs > 0) check_index_array(batch, n_nodes, dim_size, "batch");
  const ContiguousRows rows(nh);
  const OwnedThresholdBounds bounds(lin);
  return map_windows(
      DirectionWindows(n_dirs),
      [&](std::size_t j0, std::size_t width) {
        auto partial = zeroed_sums({dim_size, width, n_thresholds});
        sum_steps(directions(all_directions(*rows), j0, width), batch.data(), lin, bounds.get(),
                  scale, StepTerm::step, partial.data());
        return partial;
      },
      [&] { return NdArray<float>::zeros({dim_size, n_thresholds, n_dirs}); },
      place_thresholds_before_directions);
}

NdArray<float> ect_points_backward_parallel(const NdArray<float>& nh,
                                            const NdArray<std::int64_t>& batch,
                                            const NdArray<float>& lin,
                                            const NdArray<float>& grad_output, float scale) {
  const std::size_t n_nodes = nh.extent(0), n_dirs = nh.extent(1);
  if (n_dirs > 0) check_point_gradient(nh, batch, lin, grad_output);
  const ContiguousRows rows(nh);
  const ContiguousRows upstream(grad_output);
  const OwnedThresholdBounds bounds(lin);
  return map_windows(
      DirectionWindows(n_dirs),
      [&](std::size_t j0, std::size_t width) {
        auto partial = NdArray<float>::zeros({n_nodes, width});
        sum_slopes(directions(all_directions(*rows), j0, width), batch.data(), lin, bounds.get(),
                   upstream->data() + j0, upstream->stride(0), upstream->stride(1), scale,
                   SlopeTerm::step, partial.data());
        return partial;
      },
      [&] { return NdArray<float>::zeros({n_nodes, n_dirs}); });
}

NdArray<float> ect_channels_forward_parallel(const NdArray<float>& nh,
                                             const NdArray<std::int64_t>& batch,
                                             const NdArray<std::int64_t>& channels,
                                             const NdArray<float>& lin, std::uint64_t dim_size,
                                             std::uint64_t max_channels, float scale) {
  const std::size_t n_nodes = nh.extent(0), n_dirs = nh.extent(1), n_thresholds = lin.extent(0);
  if (n_dirs > 0) check_channel_indices(batch, channels, n_nodes, dim_size, max_channels);
  const auto slot = channel_slots(batch, channels, n_dirs > 0 ? n_nodes : 0, max_channels);
  const ContiguousRows rows(nh);
  const OwnedThresholdBounds bounds(lin);
  return map_windows(
      DirectionWindows(n_dirs),
      [&](std::size_t j0, std::size_t width) {
        auto partial = zeroed_sums({dim_size, max_channels, width, n_thresholds});
        sum_steps(directions(all_directions(*rows), j0, width), slot.data(), lin, bounds.get(),
                  scale, StepTerm::step, partial.data());
        return partial;
      },
      [&] { return NdArray<float>::zeros({dim_size, n_dirs, n_thresholds, max_channels}); },
      place_channel_sums);
}

}  // namespace kelvano
