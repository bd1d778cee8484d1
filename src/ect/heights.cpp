#include "ect/heights.h"

#include <optional>
#include <string>

#include "ect/product.h"
#include "simd/dispatch.h"

#define KELVANO_TARGET_BODY "ect/heights_body.h"
#include "simd/foreach_target.h"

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

NdArray<float> node_heights(Multiply multiply, View<const float> x, View<const float> v) {
  const std::size_t n_points = x.extent[0], n_coords = x.extent[1], n_dirs = v.extent[1];
  if (n_coords != v.extent[0]) fail_incompatible(x, v);
  const bool column_major = x.stride[0] == 1 && v.stride[0] == 1;
  const MemoryOrder order = column_major ? MemoryOrder::column_major : MemoryOrder::row_major;
  // With no coordinate every height is the empty sum, +0.
  if (n_coords == 0 || n_points == 0 || n_dirs == 0) return NdArray<float>::zeros({n_points, n_dirs}, order);
  auto nh = NdArray<float>::uninitialized({n_points, n_dirs}, order);
  if (column_major) {
    // nh transposed (M x N, row-major) = v transposed . x transposed, whose rows are the columns
    // of x: the vectors run along the points.
    multiply({v.data, v.stride[1], v.stride[0], x.data, x.stride[1], nh.data(),
              static_cast<std::ptrdiff_t>(n_points), n_dirs, n_points, n_coords});
    return nh;
  }
  // The vectors run along the directions, so each coordinate's row of v must be contiguous.
  std::optional<NdArray<float>> packed;
  View<const float> rows = v;
  if (v.stride[1] != 1) {
    packed.emplace(NdArray<float>::uninitialized({n_coords, n_dirs}));
    for (std::size_t p = 0; p < n_coords; ++p) {
      for (std::size_t j = 0; j < n_dirs; ++j) (*packed)(p, j) = v(p, j);
    }
    rows = packed->view();
  }
  multiply({x.data, x.stride[0], x.stride[1], rows.data, rows.stride[0], nh.data(),
            static_cast<std::ptrdiff_t>(n_dirs), n_points, n_dirs, n_coords});
  return nh;
}

KELVANO_DEFINE_DISPATCH(Multiply, height_product, multiply_entry)

NdArray<float> node_heights(View<const float> x, View<const float> v) {
  return node_heights(height_product(), x, v);
}

}  // namespace kelvano
