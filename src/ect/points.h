// The smoothed point transform and its gradient with respect to the node heights.
#pragma once

#include <cstdint>

#include "core/ndarray.h"

namespace kelvano {

// out[batch[i], k, j] += sigmoid_step(lin[k], nh[i, j]) over nodes i in ascending order:
// a dim_size x T x D transform array. Only the first N entries of `batch` are used.
NdArray<float> ect_points_forward(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                                  const NdArray<float>& lin, std::uint64_t dim_size, float scale);

// g[i, j] = sum over k (ascending) of step_slope * grad_output[batch[i], k, j]: the gradient of
// the forward transform with respect to nh, N x D. grad_output may be larger than B x T x D.
NdArray<float> ect_points_backward(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                                   const NdArray<float>& lin, const NdArray<float>& grad_output,
                                   float scale);

}  // namespace kelvano
