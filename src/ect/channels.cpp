#include "ect/channels.h"

#include "ect/channel_slots.h"
#include "ect/checks.h"
#include "ect/node_sums.h"
#include "ect/step_loops.h"

namespace kelvano {

NdArray<float> ect_channels_forward(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                                    const NdArray<std::int64_t>& channels,
                                    const NdArray<float>& lin, std::uint64_t dim_size,
                                    std::uint64_t max_channels, float scale) {
  const std::size_t n_nodes = nh.extent(0), n_dirs = nh.extent(1), n_thresholds = lin.extent(0);
  check_channel_indices(batch, channels, n_nodes, dim_size, max_channels);
  // Each (object, channel) pair is an object of the point transform: summed into blocks laid out
  // [object][channel][direction][threshold], with the point transform's operations, so that every
  // channel is that transform bit for bit; then the axes are moved into place, each cell rounded.
  auto sums = zeroed_sums({dim_size, max_channels, n_dirs, n_thresholds});
  const auto slot = channel_slots(batch, channels, n_nodes, max_channels);
  const ContiguousRows rows(nh);
  sum_steps(all_directions(*rows), slot.data(), lin, OwnedThresholdBounds(lin).get(), scale,
            StepTerm::step, sums.data());
  auto out = NdArray<float>::uninitialized({dim_size, n_dirs, n_thresholds, max_channels});
  place_channel_sums(sums, out, 0);
  return out;
}

void place_channel_sums(const NdArray<double>& sums, NdArray<float>& out, std::size_t j0) {
  // The copy runs in the sums' order, [object][channel][direction][threshold], reading them in
  // memory order.
  copy_elements(sums.view(), out.view().transposed({0, 3, 1, 2}).subarray(2, j0, sums.extent(2)));
}

NdArray<float> ect_channels_backward(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                                     const NdArray<std::int64_t>& channels,
                                     const NdArray<float>& lin, const NdArray<float>& grad_output,
                                     float scale) {
  const std::size_t n_nodes = nh.extent(0), n_dirs = nh.extent(1), n_thresholds = lin.extent(0);
  const std::size_t n_objects = grad_output.extent(0), n_channels = grad_output.extent(3);
  check_channel_indices(batch, channels, n_nodes, n_objects, n_channels);
  auto grad = NdArray<float>::zeros({n_nodes, n_dirs});
  if (n_nodes == 0 || n_dirs == 0 || n_thresholds == 0) return grad;
  check_extent(grad_output, 1, n_dirs);
  check_extent(grad_output, 2, n_thresholds);
  // The upstream gradient moved to [object][channel][threshold][direction], so that each (object,
  // channel) pair is an object of the point transform's gradient loop.
  auto upstream = NdArray<float>::uninitialized({n_objects, n_channels, n_thresholds, n_dirs});
  copy_elements(grad_output.view().transposed({0, 3, 2, 1}).subarray(2, 0, n_thresholds).subarray(3, 0, n_dirs),
                upstream.view());
  const auto slot = channel_slots(batch, channels, n_nodes, n_channels);
  const ContiguousRows rows(nh);
  sum_slopes(all_directions(*rows), slot.data(), lin, OwnedThresholdBounds(lin).get(),
             upstream.data(), upstream.stride(1), upstream.stride(2), scale, SlopeTerm::step,
             grad.data());
  return grad;
}

}  // namespace kelvano
