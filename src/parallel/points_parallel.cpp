// Parallel twins of the smoothed point and channel kernels: one work item per direction.
#include "ect/checks.h"
#include "ect/smoothed_step.h"
#include "parallel/parallel_kernels.h"
#include "parallel/partials.h"
#include "platform/pool.h"

namespace kelvano {

namespace {

// Adds the smoothed steps of direction j into partial[object][threshold][channel], nodes in
// ascending order: every cell receives the same float32 additions in the same order as in the
// sequential kernels.
template <class ChannelOf>
void add_direction_steps(View<float> partial, const NdArray<float>& nh,
                         const NdArray<std::int64_t>& batch, ChannelOf channel_of,
                         const NdArray<float>& lin, float scale, std::size_t j) {
  const std::size_t n_nodes = nh.extent(0), n_thresholds = lin.extent(0);
  for (std::size_t i = 0; i < n_nodes; ++i) {
    const auto g = static_cast<std::size_t>(batch(i));
    const std::size_t q = channel_of(i);
    const float h = nh(i, j);
    for (std::size_t k = 0; k < n_thresholds; ++k) {
      partial(g, k, q) = partial(g, k, q) + sigmoid_step(lin(k), h, scale);
    }
  }
}

}  // namespace

NdArray<float> ect_points_forward_parallel(const NdArray<float>& nh,
                                           const NdArray<std::int64_t>& batch,
                                           const NdArray<float>& lin, std::uint64_t dim_size,
                                           float scale) {
  const std::size_t n_nodes = nh.extent(0), n_dirs = nh.extent(1), n_thresholds = lin.extent(0);
  // Every item reads the first N entries of batch; with no direction no item runs.
  if (n_dirs > 0) check_index_array(batch, n_nodes, dim_size, "batch");
  auto partials = parallel_map(n_dirs, [&](std::size_t j) {
    auto partial = NdArray<float>::zeros({dim_size, n_thresholds});
    add_direction_steps(insert_unit_axis(partial.view(), 2), nh, batch,
                        [](std::size_t) { return std::size_t{0}; }, lin, scale, j);
    return partial;
  });
  auto out = NdArray<float>::zeros({dim_size, n_thresholds, n_dirs});
  place_partials(partials, 2, out);
  return out;
}

NdArray<float> ect_points_backward_parallel(const NdArray<float>& nh,
                                            const NdArray<std::int64_t>& batch,
                                            const NdArray<float>& lin,
                                            const NdArray<float>& grad_output, float scale) {
  const std::size_t n_nodes = nh.extent(0), n_dirs = nh.extent(1), n_thresholds = lin.extent(0);
  if (n_dirs > 0) {
    check_index_array(batch, n_nodes, grad_output.extent(0), "batch");
    if (n_nodes > 0 && n_thresholds > 0) {
      check_extent(grad_output, 1, n_thresholds);
      check_extent(grad_output, 2, n_dirs);
    }
  }
  auto partials = parallel_map(n_dirs, [&](std::size_t j) {
    auto partial = NdArray<float>::uninitialized({n_nodes});
    for (std::size_t i = 0; i < n_nodes; ++i) {
      const auto g = static_cast<std::size_t>(batch(i));
      const float h = nh(i, j);
      float acc = 0.0f;
      for (std::size_t k = 0; k < n_thresholds; ++k) {
        const float s = sigmoid_step(lin(k), h, scale);
        acc = acc + step_slope(s, scale) * grad_output(g, k, j);
      }
      // The sequential kernel adds acc to a zeroed cell; acc is never -0, so that is acc itself.
      partial(i) = acc;
    }
    return partial;
  });
  auto out = NdArray<float>::zeros({n_nodes, n_dirs});
  place_partials(partials, 1, out);
  return out;
}

NdArray<float> ect_channels_forward_parallel(const NdArray<float>& nh,
                                             const NdArray<std::int64_t>& batch,
                                             const NdArray<std::int64_t>& channels,
                                             const NdArray<float>& lin, std::uint64_t dim_size,
                                             std::uint64_t max_channels, float scale) {
  const std::size_t n_nodes = nh.extent(0), n_dirs = nh.extent(1), n_thresholds = lin.extent(0);
  if (n_dirs > 0) {
    check_index_array(batch, n_nodes, dim_size, "batch");
    check_index_array(channels, n_nodes, max_channels, "channels");
  }
  auto partials = parallel_map(n_dirs, [&](std::size_t j) {
    auto partial = NdArray<float>::zeros({dim_size, n_thresholds, max_channels});
    add_direction_steps(
        partial.view(), nh, batch,
        [&](std::size_t i) { return static_cast<std::size_t>(channels(i)); }, lin, scale, j);
    return partial;
  });
  // The channel transform puts the direction axis before the threshold axis.
  auto out = NdArray<float>::zeros({dim_size, n_dirs, n_thresholds, max_channels});
  place_partials(partials, 1, out);
  return out;
}

}  // namespace kelvano
