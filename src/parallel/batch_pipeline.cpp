// The batch pipeline: heights and transforms of a stack of point clouds, one work item per cloud.
#include "ect/grid.h"
#include "ect/heights.h"
#include "ect/points.h"
#include "parallel/parallel_kernels.h"
#include "parallel/partials.h"

namespace kelvano {

NdArray<float> node_heights_batch_parallel(const NdArray<float>& x, const NdArray<float>& v) {
  const std::size_t n_clouds = x.extent(0), n_points = x.extent(1), n_dirs = v.extent(1);
  // node_heights is the routine of compute_node_heights, so every cloud's heights are its bits.
  return map_and_place(
      n_clouds, [&](std::size_t b) { return node_heights(x.view().slice(b), v.view()); },
      [&] { return NdArray<float>::zeros({n_clouds, n_points, n_dirs}); },
      [](NdArray<float>& out, std::size_t first, auto& partials) { place_partials(partials, 0, out, first); });
}

NdArray<float> ect_batch_parallel(const NdArray<float>& x, const NdArray<float>& v, float radius,
                                  std::uint64_t resolution, float scale) {
  const std::size_t n_clouds = x.extent(0), n_points = x.extent(1), n_dirs = v.extent(1);
  // Built once on the calling thread and only read by the items.
  const auto lin = threshold_grid(radius, resolution);
  const auto one_object = NdArray<std::int64_t>::zeros({n_points});
  // Each item is the three-step pipeline of one cloud (heights, grid, point transform of a
  // single object), so every cloud's transform has exactly its bits. The heights live only
  // inside the item.
  return map_and_place(
      n_clouds,
      [&](std::size_t b) {
        const auto heights = node_heights(x.view().slice(b), v.view());
        return ect_points_forward(heights, one_object, lin, 1, scale);
      },
      [&] { return NdArray<float>::zeros({n_clouds, resolution, n_dirs}); },
      [](NdArray<float>& out, std::size_t first, auto& partials) { place_partials(partials, 0, out, first); });
}

}  // namespace kelvano
