// The smoothed point transform per (object, channel), laid out [object, direction, threshold,
// channel], and its gradient with respect to the node heights.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/ndarray.h"

namespace kelvano {

NdArray<float> ect_channels_forward(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                                    const NdArray<std::int64_t>& channels,
                                    const NdArray<float>& lin, std::uint64_t dim_size,
                                    std::uint64_t max_channels, float scale);

NdArray<float> ect_channels_backward(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                                     const NdArray<std::int64_t>& channels,
                                     const NdArray<float>& lin, const NdArray<float>& grad_output,
                                     float scale);

// Double sums laid out [object][channel][direction][threshold] -> out[object][j0 + direction]
// [threshold][channel], each rounded to float32: directions j0 .. j0 + sums.extent(2) - 1 of the
// transform.
void place_channel_sums(const NdArray<double>& sums, NdArray<float>& out, std::size_t j0);

}  // namespace kelvano
