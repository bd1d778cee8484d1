// The parallel twins of the smoothed transform of complexes and its gradients: the blocks of
// directions of ComplexSmooth on the pool, placed and added in block order as on one thread.
#include "ect/complex_smooth.h"
#include "parallel/parallel_kernels.h"
#include "parallel/pool.h"

namespace kelvano {

NdArray<float> complex_ect_smooth_parallel(const CellComplex& complex, const NdArray<float>& lin,
                                           std::uint64_t dim_size, float scale) {
  const ComplexSmooth plan(complex, lin, dim_size, scale);
  const std::size_t workers = workers_for(plan.forward_seconds());
  return run_complex_forward(plan, [&](std::size_t n, auto&& item) { return parallel_map(n, item, workers); });
}

ComplexGradients complex_ect_smooth_backward_parallel(const CellComplex& complex, const NdArray<float>& lin,
                                                      const NdArray<float>& grad_output, float scale) {
  const ComplexSmooth plan(complex, lin, grad_output.extent(0), scale);
  const std::size_t workers = workers_for(plan.backward_seconds());
  return run_complex_backward(plan, grad_output,
                              [&](std::size_t n, auto&& item) { return parallel_map(n, item, workers); });
}

}  // namespace kelvano
