#include "ect/points.h"

#include "ect/checks.h"
#include "ect/smoothed_step.h"

namespace kelvano {

NdArray<float> ect_points_forward(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                                  const NdArray<float>& lin, std::uint64_t dim_size, float scale) {
  const std::size_t n_nodes = nh.extent(0), n_dirs = nh.extent(1), n_thresholds = lin.extent(0);
  check_index_array(batch, n_nodes, dim_size, "batch");
  auto out = NdArray<float>::zeros({dim_size, n_thresholds, n_dirs});
  // Every cell is a running float32 sum that receives its nodes in ascending node order.
  for (std::size_t i = 0; i < n_nodes; ++i) {
    const auto b = static_cast<std::size_t>(batch(i));
    for (std::size_t k = 0; k < n_thresholds; ++k) {
      const float t = lin(k);
      for (std::size_t j = 0; j < n_dirs; ++j) {
        out(b, k, j) = out(b, k, j) + sigmoid_step(t, nh(i, j), scale);
      }
    }
  }
  return out;
}

NdArray<float> ect_points_backward(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                                   const NdArray<float>& lin, const NdArray<float>& grad_output,
                                   float scale) {
  const std::size_t n_nodes = nh.extent(0), n_dirs = nh.extent(1), n_thresholds = lin.extent(0);
  check_index_array(batch, n_nodes, grad_output.extent(0), "batch");
  if (n_nodes > 0 && n_dirs > 0 && n_thresholds > 0) {
    check_extent(grad_output, 1, n_thresholds);
    check_extent(grad_output, 2, n_dirs);
  }
  auto grad = NdArray<float>::zeros({n_nodes, n_dirs});
  for (std::size_t i = 0; i < n_nodes; ++i) {
    const auto b = static_cast<std::size_t>(batch(i));
    for (std::size_t j = 0; j < n_dirs; ++j) {
      const float h = nh(i, j);
      float acc = 0.0f;
      for (std::size_t k = 0; k < n_thresholds; ++k) {
        const float s = sigmoid_step(lin(k), h, scale);
        acc = acc + step_slope(s, scale) * grad_output(b, k, j);
      }
      // acc starts at +0 and is never -0, so this equals adding it to the zeroed cell.
      grad(i, j) = acc;
    }
  }
  return grad;
}

}  // namespace kelvano
