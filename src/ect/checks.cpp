/*
 * Validates the index arrays and gradient extents that the transform kernels later index without
 * checks, reporting each violation through fail or fail_index with the caller's source location.
 * check_index_array bounds the first count entries of one array, and check_extent asks that one
 * axis be long enough. The point and channel paths combine these two checks.
 */
#include "ect/checks.h"

#include <string>

namespace kelvano {

void check_index_array(const NdArray<std::int64_t>& index, std::size_t count, std::uint64_t bound,
                       const char* name, std::source_location where) {
  // With no nodes nothing is read, so even an empty index array passes.
  if (count == 0) return;
  // A short array is reported as its last needed index: with count 5 and extent 3, index 4 against
  // 3.
  if (index.extent(0) < count) fail_index(count - 1, 0, index.extent(0), where);
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t value = index(i);
    if (value < 0 || static_cast<std::uint64_t>(value) >= bound) {
      fail(std::string(name) + "[" + std::to_string(i) + "]=" + std::to_string(value) +
               " is outside the " + std::to_string(bound) + " slices of the result",
           where);
    }
  }
}

void check_extent(const NdArray<float>& grad_output, int axis, std::size_t needed,
                  std::source_location where) {
  if (needed > 0 && grad_output.extent(axis) < needed) {
    fail_index(needed - 1, axis, grad_output.extent(axis), where);
  }
}

void check_point_gradient(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                          const NdArray<float>& lin, const NdArray<float>& grad_output,
                          std::source_location where) {
  const std::size_t n_nodes = nh.extent(0), n_dirs = nh.extent(1), n_thresholds = lin.extent(0);
  check_index_array(batch, n_nodes, grad_output.extent(0), "batch", where);
  // Batch is checked even when nothing will be differentiated, but grad_output's extents only
  // matter once the gradient loop would read it.
  if (n_nodes == 0 || n_dirs == 0 || n_thresholds == 0) return;
  check_extent(grad_output, 1, n_thresholds, where);
  check_extent(grad_output, 2, n_dirs, where);
}

void check_channel_indices(const NdArray<std::int64_t>& batch,
                           const NdArray<std::int64_t>& channels, std::size_t nodes,
                           std::uint64_t objects, std::uint64_t channels_bound,
                           std::source_location where) {
  check_index_array(batch, nodes, objects, "batch", where);
  check_index_array(channels, nodes, channels_bound, "channels", where);
}

}  // namespace kelvano
