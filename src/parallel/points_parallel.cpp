// Parallel twins of the smoothed point and channel kernels. A work item is a window of
// consecutive directions: it runs the sequential kernels' own loops over its directions and all
// nodes in ascending order, so every cell gets the same additions in the same order as in the
// twin, into double sums that are rounded once where they are placed. (An item of a single direction would leave the vector lanes to the thresholds, lose
// the twins' skipping of saturated thresholds and read a strided column of nh: per step it was
// about 1.5 times slower.) Windows are whole vectors of 16 directions, about one per worker (a
// window's per-node bookkeeping is paid once per window), and at most 8 vectors wide, so that
// many directions still make enough items to share out.
#include <algorithm>

#include "ect/channel_slots.h"
#include "ect/checks.h"
#include "ect/node_sums.h"
#include "parallel/parallel_kernels.h"
#include "parallel/partials.h"
#include "platform/pool.h"

namespace kelvano {

namespace {

// The split of the directions into items.
struct Windows {
  explicit Windows(std::size_t n_dirs) : n_dirs(n_dirs) {
    constexpr std::size_t kVector = 16, kMaxVectors = 8;
    const std::size_t vectors = n_dirs / kVector + (n_dirs % kVector != 0);
    const std::size_t per_worker = vectors / pool_workers() + (vectors % pool_workers() != 0);
    width = kVector * std::clamp<std::size_t>(per_worker, 1, kMaxVectors);
  }
  std::size_t count() const { return n_dirs / width + (n_dirs % width != 0); }
  std::size_t first(std::size_t item) const { return item * width; }
  std::size_t size(std::size_t item) const { return std::min(width, n_dirs - item * width); }

  std::size_t n_dirs, width;
};

}  // namespace

NdArray<float> ect_points_forward_parallel(const NdArray<float>& nh,
                                           const NdArray<std::int64_t>& batch,
                                           const NdArray<float>& lin, std::uint64_t dim_size,
                                           float scale) {
  const std::size_t n_nodes = nh.extent(0), n_dirs = nh.extent(1), n_thresholds = lin.extent(0);
  // Every item reads the first N entries of batch; with no direction no item runs.
  if (n_dirs > 0) check_index_array(batch, n_nodes, dim_size, "batch");
  const ContiguousRows rows(nh);
  const ThresholdBoundsOf bounds(lin);
  const Windows windows(n_dirs);
  return map_and_place(
      windows.count(),
      [&](std::size_t item) {
        auto partial = zeroed_sums({dim_size, windows.size(item), n_thresholds});
        sum_steps(directions(all_directions(*rows), windows.first(item), windows.size(item)),
                  batch.data(), lin, bounds.get(), scale, StepTerm::step, partial.data());
        return partial;
      },
      [&] { return NdArray<float>::zeros({dim_size, n_thresholds, n_dirs}); },
      [&](NdArray<float>& out, std::size_t first, auto& partials) {
        for (std::size_t p = 0; p < partials.size(); ++p) {
          const NdArray<double> partial = std::move(partials[p]);  // freed after its placement
          place_thresholds_before_directions(partial, out, windows.first(first + p));
        }
      });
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
  const ContiguousRows rows(nh);
  const ContiguousRows upstream(grad_output);
  const ThresholdBoundsOf bounds(lin);
  const Windows windows(n_dirs);
  return map_and_place(
      windows.count(),
      [&](std::size_t item) {
        const std::size_t j0 = windows.first(item), width = windows.size(item);
        auto partial = NdArray<float>::zeros({n_nodes, width});
        sum_slopes(directions(all_directions(*rows), j0, width), batch.data(), lin, bounds.get(),
                   upstream->data() + j0, upstream->stride(0), upstream->stride(1), scale,
                   SlopeTerm::step, partial.data());
        return partial;
      },
      [&] { return NdArray<float>::zeros({n_nodes, n_dirs}); },
      [&](NdArray<float>& out, std::size_t first, auto& partials) {
        for (std::size_t p = 0; p < partials.size(); ++p) {
          const NdArray<float> partial = std::move(partials[p]);  // freed after its placement
          const std::size_t j0 = windows.first(first + p);
          for (std::size_t i = 0; i < partial.extent(0); ++i) {
            for (std::size_t j = 0; j < partial.extent(1); ++j) out(i, j0 + j) = partial(i, j);
          }
        }
      });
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
  const ContiguousRows rows(nh);
  const ThresholdBoundsOf bounds(lin);
  const Windows windows(n_dirs);
  // Each item's partial is laid out [object][channel][direction][threshold]; its placement moves
  // the direction axis first and the channel axis last.
  return map_and_place(
      windows.count(),
      [&](std::size_t item) {
        auto partial = zeroed_sums({dim_size, max_channels, windows.size(item), n_thresholds});
        sum_steps(directions(all_directions(*rows), windows.first(item), windows.size(item)),
                  slot.data(), lin, bounds.get(), scale, StepTerm::step, partial.data());
        return partial;
      },
      [&] { return NdArray<float>::zeros({dim_size, n_dirs, n_thresholds, max_channels}); },
      [&](NdArray<float>& out, std::size_t first, auto& partials) {
        for (std::size_t p = 0; p < partials.size(); ++p) {
          const NdArray<double> partial = std::move(partials[p]);  // freed after its placement
          if (partial.size() == 0) continue;  // nothing to step over, however large its extents
          const std::size_t j0 = windows.first(first + p);
          for (std::size_t b = 0; b < dim_size; ++b) {
            for (std::size_t c = 0; c < max_channels; ++c) {
              for (std::size_t j = 0; j < partial.extent(2); ++j) {
                for (std::size_t k = 0; k < n_thresholds; ++k) {
                  out(b, j0 + j, k, c) = static_cast<float>(partial(b, c, j, k));
                }
              }
            }
          }
        }
      });
}

}  // namespace kelvano
