#include "ect/node_sums.h"

#include <vector>

#include "ect/checks.h"

namespace kelvano {

void sum_steps(const NdArray<float>& nh, const std::int64_t* slot, const NdArray<float>& lin,
               float scale, StepTerm term, NdArray<float>& sums) {
  const std::size_t n_nodes = nh.extent(0), n_dirs = nh.extent(1), n_thresholds = lin.extent(0);
  if (n_nodes == 0 || n_dirs == 0 || n_thresholds == 0) return;
  const ThresholdBoundsOf bounds(lin);
  std::vector<std::int32_t> work(3 * n_dirs);
  const ContiguousRows rows(nh);
  step_loops().node_steps({rows->data(), rows->stride(0), slot, lin.data(), bounds.get(),
                           work.data(), sums.data(), n_nodes, n_thresholds, n_dirs, scale, term});
}

NdArray<float> sum_node_terms(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                              const NdArray<float>& lin, std::uint64_t dim_size, float scale,
                              StepTerm term, std::source_location where) {
  const std::size_t n_nodes = nh.extent(0), n_dirs = nh.extent(1), n_thresholds = lin.extent(0);
  check_index_array(batch, n_nodes, dim_size, "batch", where);
  auto sums = NdArray<float>::zeros({dim_size, n_dirs, n_thresholds});
  sum_steps(nh, batch.data(), lin, scale, term, sums);
  // [object][direction][threshold] -> [object][threshold][direction]
  auto out = NdArray<float>::uninitialized({dim_size, n_thresholds, n_dirs});
  if (out.size() == 0) return out;  // nothing to move, however many objects an empty result has
  for (std::size_t b = 0; b < dim_size; ++b) {
    for (std::size_t j = 0; j < n_dirs; ++j) {
      for (std::size_t k = 0; k < n_thresholds; ++k) out(b, k, j) = sums(b, j, k);
    }
  }
  return out;
}

NdArray<float> node_term_gradient(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                                  const NdArray<float>& lin, const NdArray<float>& grad_output,
                                  float scale, SlopeTerm term, std::source_location where) {
  const std::size_t n_nodes = nh.extent(0), n_dirs = nh.extent(1), n_thresholds = lin.extent(0);
  check_index_array(batch, n_nodes, grad_output.extent(0), "batch", where);
  auto grad = NdArray<float>::zeros({n_nodes, n_dirs});
  if (n_nodes == 0 || n_dirs == 0 || n_thresholds == 0) return grad;
  check_extent(grad_output, 1, n_thresholds, where);
  check_extent(grad_output, 2, n_dirs, where);
  const ContiguousRows rows(nh);
  const ContiguousRows upstream(grad_output);
  step_loops().node_slopes({rows->data(), rows->stride(0), batch.data(), lin.data(),
                            ThresholdBoundsOf(lin).get(), upstream->data(), upstream->stride(0), upstream->stride(1),
                            grad.data(), n_nodes, n_thresholds, n_dirs, scale, term});
  return grad;
}

}  // namespace kelvano
