// The point derivative transform: sums of the bumps (1 - s) * s of the smoothed step, and its
// gradient with respect to the node heights.
#pragma once

#include <cstdint>

#include "core/ndarray.h"

namespace kelvano {

NdArray<float> ect_points_derivative_forward(const NdArray<float>& nh,
                                             const NdArray<std::int64_t>& batch,
                                             const NdArray<float>& lin, std::uint64_t dim_size,
                                             float scale);

NdArray<float> ect_points_derivative_backward(const NdArray<float>& nh,
                                              const NdArray<std::int64_t>& batch,
                                              const NdArray<float>& lin,
                                              const NdArray<float>& grad_output, float scale);

}  // namespace kelvano
