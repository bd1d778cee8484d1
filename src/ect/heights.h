// The node-height product nh = x . v, shared by compute_node_heights and the batch pipeline.
#pragma once

#include "ect/product.h"
#include "simd/cpu.h"
#include "core/ndarray.h"

namespace kelvano {

// x: N x P points, v: P x M directions -> N x M heights, a single-precision matrix product.
// Column-major when both operands are (first-axis stride 1), row-major otherwise. Each height is
// x[n][0] * v[0][j] followed by one fused multiply-add per further coordinate, in ascending
// order, whatever the layouts and positions of the operands, so equal inputs give equal bits.
// Safe to call from several threads at once.
NdArray<float> node_heights(View<const float> x, View<const float> v);

// The product's vector body of the process's target (chosen_isa(), on the first call), and that
// of `isa` (every target's gives the same bits), for the checks that compare them; the latter
// raises a Failure if this CPU cannot run it.
const Multiply& height_product();
const Multiply& height_product(Isa isa);

// node_heights computed by the vector body `multiply`.
NdArray<float> node_heights(Multiply multiply, View<const float> x, View<const float> v);

}  // namespace kelvano
