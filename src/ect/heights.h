// The node-height product nh = x . v, shared by compute_node_heights and the batch pipeline.
#pragma once

#include "platform/ndarray.h"

namespace kelvano {

// x: N x P points, v: P x M directions -> N x M heights, a single-precision matrix product.
// Column-major when both operands are (first-axis stride 1), row-major otherwise; the values do
// not depend on the layouts. Safe to call from several threads at once.
NdArray<float> node_heights(View<const float> x, View<const float> v);

}  // namespace kelvano
