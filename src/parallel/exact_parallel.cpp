// The parallel twin of the exact transform: windows of directions (those of partials.h), each
// counting every cell of the complex for its directions. Counts are whole numbers, so the result
// is the sequential one for any split.
#include "ect/exact.h"
#include "parallel/parallel_kernels.h"
#include "parallel/partials.h"

namespace kelvano {

NdArray<std::int32_t> exact_ect_parallel(const Complex& complex, const NdArray<float>& lin,
                                         std::uint64_t dim_size) {
  const DirectionWindows windows(complex.nh.extent(1));
  // (Grids of tens of millions of thresholds need narrower windows than the pool's.)
  if (windows.width > max_window(lin.extent(0))) return exact_ect(complex, lin, dim_size);
  check_complex(complex, dim_size);
  const ContiguousRows rows(complex.nh);
  const Complex contiguous{*rows, complex.batch, complex.edge_index, complex.face};
  const ExactGrid grid(lin);
  return map_windows(
      windows,
      [&](std::size_t j0, std::size_t width) { return exact_window(contiguous, grid, dim_size, j0, width); },
      [&] { return NdArray<std::int32_t>::zeros({dim_size, lin.extent(0), windows.n_dirs}); });
}

}  // namespace kelvano
