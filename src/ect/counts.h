// The hard-threshold transform: per direction, how many nodes lie below each of R thresholds
// spread over [-1, 1].
#pragma once

#include <cstdint>

#include "core/ndarray.h"

namespace kelvano {

NdArray<float> fast_ect(const NdArray<float>& nh, std::uint64_t resolution);

NdArray<float> fast_ect_batched(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                                std::uint64_t dim_size, std::uint64_t resolution);

}  // namespace kelvano
