// Parallel twins of the hard-threshold counts: one work item per direction.
#include "ect/checks.h"
#include "ect/counts.h"
#include "parallel/parallel_kernels.h"
#include "parallel/partials.h"
#include "platform/pool.h"

namespace kelvano {

namespace {

// Counts direction j into counts[group][bucket], nodes in ascending order, then turns every
// group's counts into running sums: the float32 additions of the sequential kernels, cell by cell.
template <class GroupOf>
void count_direction(View<float> counts, const NdArray<float>& nh, GroupOf group_of,
                     std::uint64_t resolution, std::size_t j) {
  if (resolution == 0) return;  // no cell to count into
  const float factor = bucket_factor(resolution);
  for (std::size_t i = 0; i < nh.extent(0); ++i) {
    float& cell = counts(group_of(i), bucket(nh(i, j), factor, resolution));
    cell = cell + 1.0f;
  }
  for (std::size_t g = 0; g < counts.extent[0]; ++g) accumulate_thresholds(counts.slice(g));
}

}  // namespace

NdArray<float> fast_ect_parallel(const NdArray<float>& nh, std::uint64_t resolution) {
  const std::size_t n_dirs = nh.extent(1);
  auto partials = parallel_map(n_dirs, [&](std::size_t j) {
    auto partial = NdArray<float>::zeros({resolution});
    count_direction(insert_unit_axis(partial.view(), 0), nh,
                    [](std::size_t) { return std::size_t{0}; }, resolution, j);
    return partial;
  });
  auto out = NdArray<float>::zeros({resolution, n_dirs});
  place_partials(partials, 1, out);
  return out;
}

NdArray<float> fast_ect_batched_parallel(const NdArray<float>& nh,
                                         const NdArray<std::int64_t>& batch,
                                         std::uint64_t dim_size, std::uint64_t resolution) {
  const std::size_t n_nodes = nh.extent(0), n_dirs = nh.extent(1);
  // Every item reads the first N entries of batch; with no direction no item runs.
  if (n_dirs > 0) check_index_array(batch, n_nodes, dim_size, "batch");
  auto partials = parallel_map(n_dirs, [&](std::size_t j) {
    auto partial = NdArray<float>::zeros({dim_size, resolution});
    count_direction(
        partial.view(), nh, [&](std::size_t i) { return static_cast<std::size_t>(batch(i)); },
        resolution, j);
    return partial;
  });
  auto out = NdArray<float>::zeros({dim_size, resolution, n_dirs});
  place_partials(partials, 2, out);
  return out;
}

}  // namespace kelvano
