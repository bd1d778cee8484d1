// Per-item partial results of the parallel kernels: shaping them and placing them into the output.
#pragma once

#include <vector>

#include "platform/ndarray.h"

namespace kelvano {

// The same elements seen with an extra axis of extent 1 at `axis`.
View<float> insert_unit_axis(View<float> v, int axis);

// Copies partial result j into out's slice at index j along `item_axis`, for j in ascending
// order, releasing each partial right after its copy. A partial has the shape of that slice, or
// the shape of out with extent 1 along `item_axis`. This is the only write into `out`, so every
// element comes from exactly one item.
void place_partials(std::vector<NdArray<float>>& partials, int item_axis, NdArray<float>& out);

}  // namespace kelvano
