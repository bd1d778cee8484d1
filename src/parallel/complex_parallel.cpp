// The parallel twins of the smoothed transform of complexes and its gradients: the blocks of
// directions of ComplexSmooth on the pool, placed and added in block order as on one thread.
#include "ect/complex_smooth.h"
#include "parallel/parallel_kernels.h"
#include "parallel/pool.h"

namespace kelvano {

NdArray<float> complex_ect_smooth_parallel(const CellComplex& complex, const NdArray<float>& lin,
                                           std::uint64_t dim_size, float scale) {
  return run_complex_forward(ComplexSmooth(complex, lin, dim_size, scale),
                             [](std::size_t n, auto&& item) { return parallel_map(n, item); });
}

ComplexGradients complex_ect_smooth_backward_parallel(const CellComplex& complex, const NdArray<float>& lin,
                                                      const NdArray<float>& grad_output, float scale) {
  return run_complex_backward(ComplexSmooth(complex, lin, grad_output.extent(0), scale), grad_output,
                              [](std::size_t n, auto&& item) { return parallel_map(n, item); });
}

}  // namespace kelvano
