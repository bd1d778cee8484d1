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
  const std::size_t n_thresholds = lin.extent(0);
  return map_and_place(
      windows.count(),
      [&](std::size_t item) {
        return exact_window(contiguous, grid, dim_size, windows.first(item), windows.size(item));
      },
      [&] { return NdArray<std::int32_t>::zeros({dim_size, n_thresholds, windows.n_dirs}); },
      [&](NdArray<std::int32_t>& out, std::size_t first, auto& partials) {
        for (std::size_t p = 0; p < partials.size(); ++p) {
          const NdArray<std::int32_t> partial = std::move(partials[p]);  // freed once placed
          place_last_axis(partial, out, windows.first(first + p));
        }
      });
}

}  // namespace kelvano
