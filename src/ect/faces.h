// The smoothed transform of triangle meshes: nodes minus edges plus faces.
#pragma once

#include <cstdint>

#include "core/ndarray.h"

namespace kelvano {

// Sums node terms, minus edge terms, plus face terms in double for each object, direction and
// threshold, then rounds once; every edge check runs before any face is read.
NdArray<float> ect_faces_forward(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                                 const NdArray<std::int64_t>& edge_index,
                                 const NdArray<std::int64_t>& face, const NdArray<float>& lin,
                                 std::uint64_t dim_size, float scale);

// Each node's gradient adds its node term, then its edge terms with the negated upstream gradient,
// then face terms sent to the highest vertex, ties to the earliest.
NdArray<float> ect_faces_backward(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                                  const NdArray<std::int64_t>& edge_index,
                                  const NdArray<std::int64_t>& face, const NdArray<float>& lin,
                                  const NdArray<float>& grad_output, float scale);

}  // namespace kelvano
