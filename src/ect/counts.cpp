#include "ect/counts.h"

#include "ect/checks.h"

namespace kelvano {

namespace {

// Column j of a (threshold, direction) block: the threshold axis of one direction.
View<float> threshold_column(View<float> block, std::size_t j) {
  View<float> column;
  column.data = block.data + j * block.stride[1];
  column.ndim = 1;
  column.extent[0] = block.extent[0];
  column.stride[0] = block.stride[0];
  return column;
}

}  // namespace

NdArray<float> fast_ect(const NdArray<float>& nh, std::uint64_t resolution) {
  const std::size_t n_nodes = nh.extent(0), n_dirs = nh.extent(1);
  auto out = NdArray<float>::zeros({resolution, n_dirs});
  // No cell to count into. The loops below would still step over every node, and an empty nh
  // may claim any number of rows.
  if (out.size() == 0) return out;
  const float factor = bucket_factor(resolution);
  for (std::size_t i = 0; i < n_nodes; ++i) {
    for (std::size_t j = 0; j < n_dirs; ++j) {
      float& cell = out(bucket(nh(i, j), factor, resolution), j);
      cell = cell + 1.0f;
    }
  }
  for (std::size_t j = 0; j < n_dirs; ++j) accumulate_thresholds(threshold_column(out.view(), j));
  return out;
}

NdArray<float> fast_ect_batched(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                                std::uint64_t dim_size, std::uint64_t resolution) {
  const std::size_t n_nodes = nh.extent(0), n_dirs = nh.extent(1);
  check_index_array(batch, n_nodes, dim_size, "batch");
  auto out = NdArray<float>::zeros({dim_size, resolution, n_dirs});
  if (out.size() == 0) return out;  // as above; dim_size, too, may be any count here
  const float factor = bucket_factor(resolution);
  for (std::size_t i = 0; i < n_nodes; ++i) {
    const auto g = static_cast<std::size_t>(batch(i));
    for (std::size_t j = 0; j < n_dirs; ++j) {
      float& cell = out(g, bucket(nh(i, j), factor, resolution), j);
      cell = cell + 1.0f;
    }
  }
  for (std::size_t g = 0; g < dim_size; ++g) {
    for (std::size_t j = 0; j < n_dirs; ++j) {
      accumulate_thresholds(threshold_column(out.view().slice(g), j));
    }
  }
  return out;
}

}  // namespace kelvano
