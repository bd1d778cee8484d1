#include "ect/heights.h"

#include <string>

namespace kelvano {

namespace {

[[noreturn, gnu::cold]] void fail_incompatible(
    const View<const float>& x, const View<const float>& v,
    std::source_location where = std::source_location::current()) {
  fail("matrices of shapes " + std::to_string(x.extent[0]) + " x " + std::to_string(x.extent[1]) +
       " and " + std::to_string(v.extent[0]) + " x " + std::to_string(v.extent[1]) +
       " are not compatible for matrix multiplication",
       where);
}

}  // namespace

NdArray<float> node_heights(View<const float> x, View<const float> v) {
  const std::size_t n_points = x.extent[0], n_coords = x.extent[1], n_dirs = v.extent[1];
  if (n_coords != v.extent[0]) fail_incompatible(x, v);
  const bool column_major = x.stride[0] == 1 && v.stride[0] == 1;
  auto nh = NdArray<float>::zeros({n_points, n_dirs},
                                  column_major ? MemoryOrder::column_major : MemoryOrder::row_major);
  // No coordinate: every height is the empty sum +0. Returning here also keeps the loop from
  // stepping over the rows of an empty x, which may claim any number of them.
  if (n_coords == 0 || nh.size() == 0) return nh;
  auto out = nh.view();
  // Each height is the sum over p in ascending order, starting from the first product.
  for (std::size_t n = 0; n < n_points; ++n) {
    for (std::size_t p = 0; p < n_coords; ++p) {
      const float xp = x(n, p);
      if (p == 0) {
        for (std::size_t j = 0; j < n_dirs; ++j) out(n, j) = xp * v(p, j);
      } else {
        for (std::size_t j = 0; j < n_dirs; ++j) out(n, j) = out(n, j) + xp * v(p, j);
      }
    }
  }
  return nh;
}

}  // namespace kelvano
