// Parallel twins of the smoothed point and channel kernels: one work item per direction. Each
// item runs its direction's nodes in ascending order with the sequential kernels' operations, so
// every cell gets the same float32 additions in the same order.
#include <climits>
#include <optional>

#include "ect/channel_slots.h"
#include "ect/checks.h"
#include "ect/step_loops.h"
#include "parallel/parallel_kernels.h"
#include "parallel/partials.h"
#include "platform/pool.h"

namespace kelvano {

namespace {

// Each direction's heights, contiguous: a column of nh itself when nh is column-major, else a
// copy of the column made by the item that needs it (so that no item holds more than its own).
class DirectionHeights {
 public:
  DirectionHeights(const NdArray<float>& nh, std::size_t j)
      : copy_(nh.extent(0) > 1 && nh.stride(0) != 1 ? std::optional(column(nh, j)) : std::nullopt),
        data_(copy_ ? copy_->data() : nh.data() + j * nh.stride(1)) {}

  const float* data() const { return data_; }

 private:
  static NdArray<float> column(const NdArray<float>& nh, std::size_t j) {
    auto h = NdArray<float>::uninitialized({nh.extent(0)});
    for (std::size_t i = 0; i < nh.extent(0); ++i) h(i) = nh(i, j);
    return h;
  }

  std::optional<NdArray<float>> copy_;
  const float* data_;
};

// Direction j's steps summed into `partial`, a zeroed array of rows of T floats, one row per
// slot.
NdArray<float> direction_sums(const NdArray<float>& nh, const std::int64_t* slot,
                              const NdArray<float>& lin, ThresholdBounds bounds, float scale,
                              std::size_t j, NdArray<float> partial) {
  const std::size_t n_nodes = nh.extent(0), n_thresholds = lin.extent(0);
  if (n_nodes == 0 || n_thresholds == 0) return partial;
  const DirectionHeights h(nh, j);
  step_loops().direction_steps(
      {h.data(), slot, lin.data(), bounds, partial.data(), n_nodes, n_thresholds, scale});
  return partial;
}

// Direction j's gradient: per node, its thresholds' slopes times grad_output[batch[i], k, j].
NdArray<float> direction_gradient(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                                  const NdArray<float>& lin, ThresholdBounds bounds,
                                  const NdArray<float>& grad_output, float scale, std::size_t j) {
  const std::size_t n_nodes = nh.extent(0), n_thresholds = lin.extent(0);
  const std::size_t n_objects = grad_output.extent(0);
  auto grad = NdArray<float>::zeros({n_nodes});
  if (n_nodes == 0 || n_thresholds == 0) return grad;
  const DirectionHeights heights(nh, j);
  const float* h = heights.data();
  if (n_objects * n_thresholds < INT_MAX) {
    // The upstream gradient of this direction, [object][threshold], for lanes to gather from.
    auto g = NdArray<float>::uninitialized({n_objects, n_thresholds});
    for (std::size_t b = 0; b < n_objects; ++b) {
      for (std::size_t k = 0; k < n_thresholds; ++k) g(b, k) = grad_output(b, k, j);
    }
    step_loops().direction_slopes(
        {h, batch.data(), lin.data(), bounds, g.data(), grad.data(), n_nodes, n_thresholds, scale});
  } else {
    // Too many rows for 32-bit gather offsets: the node-by-node loop over this one direction.
    step_loops().node_slopes({h, 1, batch.data(), lin.data(), bounds,
                              grad_output.data() + j * grad_output.stride(2), grad_output.stride(0),
                              grad_output.stride(1), grad.data(), n_nodes, n_thresholds, 1, scale,
                              SlopeTerm::step});
  }
  return grad;
}

}  // namespace

NdArray<float> ect_points_forward_parallel(const NdArray<float>& nh,
                                           const NdArray<std::int64_t>& batch,
                                           const NdArray<float>& lin, std::uint64_t dim_size,
                                           float scale) {
  const std::size_t n_nodes = nh.extent(0), n_dirs = nh.extent(1), n_thresholds = lin.extent(0);
  // Every item reads the first N entries of batch; with no direction no item runs.
  if (n_dirs > 0) check_index_array(batch, n_nodes, dim_size, "batch");
  const ThresholdBoundsOf bounds(lin);
  return map_and_place(
      n_dirs,
      [&](std::size_t j) {
        return direction_sums(nh, batch.data(), lin, bounds.get(), scale, j,
                              NdArray<float>::zeros({dim_size, n_thresholds}));
      },
      [&] { return NdArray<float>::zeros({dim_size, n_thresholds, n_dirs}); },
      [](NdArray<float>& out, std::size_t first, auto& partials) { place_partials(partials, 2, out, first); });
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
  const ThresholdBoundsOf bounds(lin);
  return map_and_place(
      n_dirs, [&](std::size_t j) { return direction_gradient(nh, batch, lin, bounds.get(), grad_output, scale, j); },
      [&] { return NdArray<float>::zeros({n_nodes, n_dirs}); },
      [](NdArray<float>& out, std::size_t first, auto& partials) { place_partials(partials, 1, out, first); });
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
  const auto slot = channel_slots(batch, channels, n_dirs > 0 ? n_nodes : 0, max_channels);
  // Each item's partial is laid out [object][channel][threshold]; its placement moves the
  // threshold axis before the channel axis.
  const ThresholdBoundsOf bounds(lin);
  return map_and_place(
      n_dirs,
      [&](std::size_t j) {
        return direction_sums(nh, slot.data(), lin, bounds.get(), scale, j,
                              NdArray<float>::zeros({dim_size, max_channels, n_thresholds}));
      },
      [&] { return NdArray<float>::zeros({dim_size, n_dirs, n_thresholds, max_channels}); },
      [&](NdArray<float>& out, std::size_t first, auto& partials) {
        for (std::size_t j = 0; j < partials.size(); ++j) {
          const NdArray<float> partial = std::move(partials[j]);  // freed after its placement
          if (partial.size() == 0) continue;  // nothing to step over, however large its extents
          for (std::size_t b = 0; b < dim_size; ++b) {
            for (std::size_t c = 0; c < max_channels; ++c) {
              for (std::size_t k = 0; k < n_thresholds; ++k) out(b, first + j, k, c) = partial(b, c, k);
            }
          }
        }
      });
}

}  // namespace kelvano
