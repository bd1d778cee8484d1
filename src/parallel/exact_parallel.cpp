// The parallel twin of the exact transform: windows of directions (those of partials.h), each
// counting every cell of the complex for its directions. Each output cell is counted (or summed,
// in its one order) by one window, so the result is the sequential one for any split.
#include "ect/exact.h"
#include "parallel/parallel_kernels.h"
#include "parallel/partials.h"

namespace kelvano {

template <class Acc>
NdArray<Acc> complex_ect_parallel(const CellComplex& complex, const NdArray<float>& lin, std::uint64_t dim_size) {
  const DirectionWindows windows(complex.nh.extent(1));
  // (Grids of tens of millions of thresholds need narrower windows than the pool's.)
  if (windows.width > max_window(lin.extent(0))) return complex_ect<Acc>(complex, lin, dim_size);
  check_cells(complex, dim_size, std::is_same_v<Acc, std::int32_t>);
  const ContiguousRows rows(complex.nh);
  const CellComplex contiguous{*rows, complex.batch, complex.families, complex.vertex_weights};
  const ExactGrid grid(lin);
  return map_windows(
      windows,
      [&](std::size_t j0, std::size_t width) { return complex_window<Acc>(contiguous, grid, dim_size, j0, width); },
      [&] { return NdArray<Acc>::zeros({dim_size, lin.extent(0), windows.n_dirs}); });
}

template NdArray<std::int32_t> complex_ect_parallel(const CellComplex&, const NdArray<float>&, std::uint64_t);
template NdArray<double> complex_ect_parallel(const CellComplex&, const NdArray<float>&, std::uint64_t);

NdArray<std::int32_t> exact_ect_parallel(const Complex& complex, const NdArray<float>& lin,
                                         std::uint64_t dim_size) {
  return complex_ect_parallel<std::int32_t>(cells_of(complex), lin, dim_size);
}

}  // namespace kelvano
