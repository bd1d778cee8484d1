// The loops of the point transform and of its threshold derivative, which differ only in what a
// node adds for its smoothed step s: s itself or the bump (1 - s) * s, and their slopes. Failures
// of the checks are reported at the kernel that calls these.
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>

#include "ect/checks.h"
#include "ect/smoothed_step.h"
#include "platform/ndarray.h"

namespace kelvano {

// out[batch[i], k, j] += term(sigmoid_step(lin[k], nh[i, j])): a dim_size x T x D array.
template <class Term>
NdArray<float> sum_node_terms(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                              const NdArray<float>& lin, std::uint64_t dim_size, float scale,
                              Term term,
                              std::source_location where = std::source_location::current()) {
  const std::size_t n_nodes = nh.extent(0), n_dirs = nh.extent(1), n_thresholds = lin.extent(0);
  check_index_array(batch, n_nodes, dim_size, "batch", where);
  auto out = NdArray<float>::zeros({dim_size, n_thresholds, n_dirs});
  // Every cell is a running float32 sum that receives its nodes in ascending node order.
  for (std::size_t i = 0; i < n_nodes; ++i) {
    const auto b = static_cast<std::size_t>(batch(i));
    for (std::size_t k = 0; k < n_thresholds; ++k) {
      const float t = lin(k);
      for (std::size_t j = 0; j < n_dirs; ++j) {
        out(b, k, j) = out(b, k, j) + term(sigmoid_step(t, nh(i, j), scale));
      }
    }
  }
  return out;
}

// grad[i, j] = sum over k (ascending) of slope(s) * grad_output[batch[i], k, j], with
// s = sigmoid_step(lin[k], nh[i, j]): an N x D array. grad_output may be larger than B x T x D.
template <class Slope>
NdArray<float> node_term_gradient(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                                  const NdArray<float>& lin, const NdArray<float>& grad_output,
                                  float scale, Slope slope,
                                  std::source_location where = std::source_location::current()) {
  const std::size_t n_nodes = nh.extent(0), n_dirs = nh.extent(1), n_thresholds = lin.extent(0);
  check_index_array(batch, n_nodes, grad_output.extent(0), "batch", where);
  if (n_nodes > 0 && n_dirs > 0 && n_thresholds > 0) {
    check_extent(grad_output, 1, n_thresholds, where);
    check_extent(grad_output, 2, n_dirs, where);
  }
  auto grad = NdArray<float>::zeros({n_nodes, n_dirs});
  for (std::size_t i = 0; i < n_nodes; ++i) {
    const auto b = static_cast<std::size_t>(batch(i));
    // Each grad(i, j) is its own running sum over the thresholds in ascending order, started at
    // +0: the same operations as summing into a separate accumulator and adding that to the
    // zeroed cell, since a sum started at +0 never becomes -0.
    for (std::size_t k = 0; k < n_thresholds; ++k) {
      const float t = lin(k);
      for (std::size_t j = 0; j < n_dirs; ++j) {
        grad(i, j) = grad(i, j) + slope(sigmoid_step(t, nh(i, j), scale)) * grad_output(b, k, j);
      }
    }
  }
  return grad;
}

}  // namespace kelvano
