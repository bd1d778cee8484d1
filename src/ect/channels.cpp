#include "ect/channels.h"

#include "ect/checks.h"
#include "ect/smoothed_step.h"

namespace kelvano {

NdArray<float> ect_channels_forward(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                                    const NdArray<std::int64_t>& channels,
                                    const NdArray<float>& lin, std::uint64_t dim_size,
                                    std::uint64_t max_channels, float scale) {
  const std::size_t n_nodes = nh.extent(0), n_dirs = nh.extent(1), n_thresholds = lin.extent(0);
  check_index_array(batch, n_nodes, dim_size, "batch");
  check_index_array(channels, n_nodes, max_channels, "channels");
  auto out = NdArray<float>::zeros({dim_size, n_dirs, n_thresholds, max_channels});
  // Every cell is a running float32 sum that receives its nodes in ascending node order, with
  // the operations of the point transform, so each channel is that transform bit for bit.
  for (std::size_t i = 0; i < n_nodes; ++i) {
    const auto b = static_cast<std::size_t>(batch(i));
    const auto c = static_cast<std::size_t>(channels(i));
    for (std::size_t j = 0; j < n_dirs; ++j) {
      const float h = nh(i, j);
      for (std::size_t k = 0; k < n_thresholds; ++k) {
        out(b, j, k, c) = out(b, j, k, c) + sigmoid_step(lin(k), h, scale);
      }
    }
  }
  return out;
}

NdArray<float> ect_channels_backward(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                                     const NdArray<std::int64_t>& channels,
                                     const NdArray<float>& lin, const NdArray<float>& grad_output,
                                     float scale) {
  const std::size_t n_nodes = nh.extent(0), n_dirs = nh.extent(1), n_thresholds = lin.extent(0);
  check_index_array(batch, n_nodes, grad_output.extent(0), "batch");
  check_index_array(channels, n_nodes, grad_output.extent(3), "channels");
  if (n_nodes > 0 && n_dirs > 0 && n_thresholds > 0) {
    check_extent(grad_output, 1, n_dirs);
    check_extent(grad_output, 2, n_thresholds);
  }
  auto grad = NdArray<float>::zeros({n_nodes, n_dirs});
  for (std::size_t i = 0; i < n_nodes; ++i) {
    const auto b = static_cast<std::size_t>(batch(i));
    const auto c = static_cast<std::size_t>(channels(i));
    for (std::size_t j = 0; j < n_dirs; ++j) {
      const float h = nh(i, j);
      float acc = 0.0f;
      for (std::size_t k = 0; k < n_thresholds; ++k) {
        const float s = sigmoid_step(lin(k), h, scale);
        acc = acc + step_slope(s, scale) * grad_output(b, j, k, c);
      }
      // acc starts at +0 and is never -0, so this equals adding it to the zeroed cell.
      grad(i, j) = acc;
    }
  }
  return grad;
}

}  // namespace kelvano
