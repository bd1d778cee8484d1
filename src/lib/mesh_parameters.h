// The parameters of the smoothed transforms of graphs and meshes, which kelvano (sequential) and
// kelvano_shapes (on the pool) both offer under the same names.
#pragma once

#include "lib/function_table.h"

namespace kelvano::py {

inline constexpr Parameters kEdgesForwardParameters{"nh",  "batch",    "edge_index",
                                                    "lin", "dim_size", "scale"};
inline constexpr Parameters kEdgesBackwardParameters{"nh",  "batch",       "edge_index",
                                                     "lin", "grad_output", "scale"};
inline constexpr Parameters kFacesForwardParameters{"nh",  "batch",    "edge_index", "face",
                                                    "lin", "dim_size", "scale"};
inline constexpr Parameters kFacesBackwardParameters{"nh",  "batch",       "edge_index", "face",
                                                     "lin", "grad_output", "scale"};

}  // namespace kelvano::py
