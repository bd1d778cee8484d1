// The smoothed transform of graphs: nodes minus edges, each edge a point at its higher endpoint.
#pragma once

#include <cstdint>

#include "core/ndarray.h"

namespace kelvano {

// The double sums of the edge transform, nodes minus edges, laid out [object][direction]
// [threshold], before their one rounding: the face transform adds its faces to them.
NdArray<double> edge_transform_sums(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                                    const NdArray<std::int64_t>& edge_index,
                                    const NdArray<float>& lin, std::uint64_t dim_size, float scale);

NdArray<float> ect_edges_forward(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                                 const NdArray<std::int64_t>& edge_index,
                                 const NdArray<float>& lin, std::uint64_t dim_size, float scale);

NdArray<float> ect_edges_backward(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                                  const NdArray<std::int64_t>& edge_index,
                                  const NdArray<float>& lin, const NdArray<float>& grad_output,
                                  float scale);

}  // namespace kelvano
