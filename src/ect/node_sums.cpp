#include "ect/node_sums.h"

#include "ect/checks.h"

namespace kelvano {

NdArray<float> sum_node_terms(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                              const NdArray<float>& lin, std::uint64_t dim_size, float scale,
                              StepTerm term, std::source_location where) {
  const std::size_t n_nodes = nh.extent(0), n_dirs = nh.extent(1), n_thresholds = lin.extent(0);
  check_index_array(batch, n_nodes, dim_size, "batch", where);
  auto out = NdArray<float>::zeros({dim_size, n_thresholds, n_dirs});
  if (n_nodes == 0 || n_dirs == 0 || n_thresholds == 0) return out;
  const ContiguousRows rows(nh);
  step_loops().node_steps({rows->data(), rows->stride(0), batch.data(), lin.data(), out.data(),
                           n_nodes, n_thresholds, n_dirs, scale, term});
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
                            upstream->data(), upstream->stride(0), upstream->stride(1),
                            grad.data(), n_nodes, n_thresholds, n_dirs, scale, term});
  return grad;
}

}  // namespace kelvano
