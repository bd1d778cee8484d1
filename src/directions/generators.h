// Direction sets: d x n float32 arrays with one direction per column.
#pragma once

#include <cstdint>

#include "core/ndarray.h"

namespace kelvano {

NdArray<float> directions_2d(std::uint64_t num_thetas);
NdArray<float> multiview_directions(std::uint64_t num_thetas, std::uint64_t d);
NdArray<float> spherical_grid_directions(std::uint64_t num_thetas, std::uint64_t num_phis);
// Scales every column of v to unit length in place and returns v, so the result keeps the
// memory order of the owned copy it is given.
NdArray<float> normalize_directions(NdArray<float> v);

// num_thetas directions uniform on the unit sphere of R^d, a pure function of the arguments.
NdArray<float> uniform_directions(std::uint64_t num_thetas, std::uint64_t d, std::uint64_t seed);

}  // namespace kelvano
