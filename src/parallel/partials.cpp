/*
 * Copies each per-item partial result into its slice of the output along one axis, taking a
 * partial with or without that axis (kept at extent 1), and stops through fail naming the item
 * whose shape does not fit.
 */
#include "parallel/partials.h"

#include <string>
#include <utility>

namespace kelvano {

namespace {

// Compares only rank and extents, not strides, so a strided output slice matches a contiguous
// partial of the same shape.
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

void place_partials(std::vector<NdArray<float>>& partials, int item_axis, NdArray<float>& out,
                    std::size_t first) {
  // Example: extent 10 along item_axis, first 8 and 3 partials give 11 > 10, so the call fails
  // before anything is written.
  if (first + partials.size() > out.extent(item_axis)) fail_partial_shape(first + partials.size());
  for (std::size_t j = 0; j < partials.size(); ++j) {
    NdArray<float> partial = std::move(partials[j]);  // freed at the end of this step
    View<float> src = partial.view();
    const View<float> dst = out.view().slice(first + j, item_axis);
    // A full-rank partial with extent 1 along item_axis drops that axis here, so it compares with
    // the rank-reduced slice.
    if (src.ndim == out.ndim() && src.extent[item_axis] == 1) src = src.slice(0, item_axis);
    if (!same_extents(src, dst)) fail_partial_shape(first + j);
    copy_elements(src, dst);
  }
}

}  // namespace kelvano
