/*
 * Passes the smoothed point transform and its height gradient to the shared node sums, choosing
 * the plain step and its slope rather than the bump.
 */
#include "ect/points.h"

#include "ect/node_sums.h"

namespace kelvano {

NdArray<float> ect_points_forward(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                                  const NdArray<float>& lin, std::uint64_t dim_size, float scale) {
  // Failures from the checks report this line, the call site taken by the default source location.
  return node_term_transform(nh, batch, lin, dim_size, scale, StepTerm::step);
}

NdArray<float> ect_points_backward(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                                   const NdArray<float>& lin, const NdArray<float>& grad_output,
                                   float scale) {
  return node_term_gradient(nh, batch, lin, grad_output, scale, SlopeTerm::step);
}

}  // namespace kelvano
