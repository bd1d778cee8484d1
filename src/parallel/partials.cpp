#include "parallel/partials.h"

#include <algorithm>
#include <string>
#include <utility>

namespace kelvano {

namespace {

// The slice of `v` at `index` along `axis`, with that axis removed.
View<float> slice_along(View<float> v, int axis, std::size_t index) {
  View<float> s;
  s.data = v.data + index * v.stride[axis];
  s.ndim = v.ndim - 1;
  for (int a = 0, b = 0; a < v.ndim; ++a) {
    if (a == axis) continue;
    s.extent[b] = v.extent[a];
    s.stride[b] = v.stride[a];
    ++b;
  }
  return s;
}

// The same window with exactly three axes, missing leading axes of extent 1.
View<float> as_3d(View<float> v) {
  while (v.ndim < 3) v = insert_unit_axis(v, 0);
  return v;
}

bool same_extents(const View<float>& a, const View<float>& b) {
  if (a.ndim != b.ndim) return false;
  for (int axis = 0; axis < a.ndim; ++axis) {
    if (a.extent[axis] != b.extent[axis]) return false;
  }
  return true;
}

[[noreturn, gnu::cold]] void fail_partial_shape(
    std::size_t item, std::source_location where = std::source_location::current()) {
  fail("the partial result of item " + std::to_string(item) +
           " does not have the shape of its output slice",
       where);
}

}  // namespace

View<float> insert_unit_axis(View<float> v, int axis) {
  View<float> w;
  w.data = v.data;
  w.ndim = v.ndim + 1;
  for (int a = 0, b = 0; a < w.ndim; ++a) {
    if (a == axis) {
      w.extent[a] = 1;
      w.stride[a] = 0;
    } else {
      w.extent[a] = v.extent[b];
      w.stride[a] = v.stride[b];
      ++b;
    }
  }
  return w;
}

void place_partials(std::vector<NdArray<float>>& partials, int item_axis, NdArray<float>& out,
                    std::size_t first) {
  if (first + partials.size() > out.extent(item_axis)) fail_partial_shape(first + partials.size());
  for (std::size_t j = 0; j < partials.size(); ++j) {
    NdArray<float> partial = std::move(partials[j]);  // freed at the end of this step
    View<float> src = partial.view();
    const View<float> dst_slice = slice_along(out.view(), item_axis, first + j);
    if (src.ndim == out.ndim() && src.extent[item_axis] == 1) src = slice_along(src, item_axis, 0);
    if (!same_extents(src, dst_slice)) fail_partial_shape(first + j);
    // An empty output may still have extents of any size; there is nothing to step over.
    if (out.size() == 0) continue;
    src = as_3d(src);
    const View<float> dst = as_3d(dst_slice);
    // Rows that are contiguous on both sides (those of every partial of the batch pipeline) are
    // copied whole, which the library does with vector moves; others element by element.
    const bool contiguous_rows = dst.stride[2] == 1 && src.stride[2] == 1;
    for (std::size_t a = 0; a < dst.extent[0]; ++a) {
      for (std::size_t b = 0; b < dst.extent[1]; ++b) {
        if (contiguous_rows) {
          std::copy_n(&src(a, b, 0), dst.extent[2], &dst(a, b, 0));
        } else {
          for (std::size_t c = 0; c < dst.extent[2]; ++c) dst(a, b, c) = src(a, b, c);
        }
      }
    }
  }
}

}  // namespace kelvano
