#include "ect/counts.h"

#include "ect/checks.h"
#include "ect/count_tiles.h"

namespace kelvano {

namespace {

// Both kernels count every node and direction as one tile, into the result itself.
NdArray<float> count_everything(const NdArray<float>& nh, const NdArray<std::int64_t>* batch, std::uint64_t groups,
                                std::uint64_t resolution, NdArray<float> out) {
  const std::size_t n_dirs = nh.extent(1);
  // batch is a dense vector (an owned copy), checked to cover the nodes.
  count_tile(nh, batch == nullptr ? nullptr : batch->data(), resolution, {0, nh.extent(0), 0, n_dirs, 0, groups},
             reinterpret_cast<CountWord*>(out.data()));
  finish_counts(out.data(), groups, resolution, n_dirs);
  return out;
}

}  // namespace

NdArray<float> fast_ect(const NdArray<float>& nh, std::uint64_t resolution) {
  return count_everything(nh, nullptr, 1, resolution, NdArray<float>::zeros({resolution, nh.extent(1)}));
}

NdArray<float> fast_ect_batched(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                                std::uint64_t dim_size, std::uint64_t resolution) {
  check_index_array(batch, nh.extent(0), dim_size, "batch");
  return count_everything(nh, &batch, dim_size, resolution,
                          NdArray<float>::zeros({dim_size, resolution, nh.extent(1)}));
}

}  // namespace kelvano
