// The threshold grid: evenly spaced float32 thresholds from -radius to +radius.
#pragma once

#include <cstdint>

#include "core/ndarray.h"

namespace kelvano {

// lin[k] = (float(k) * (radius + radius)) / (float(T) - 1) - radius for T >= 2, each value from
// its own index so that rounding does not build up; T == 1 gives [+0.0].
NdArray<float> threshold_grid(float radius, std::uint64_t resolution);

}  // namespace kelvano
