// Validation that a kernel runs once, before its loops, so that the loops can index unchecked.
// The outcome is that of checked element access: a Failure and no result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>

#include "core/ndarray.h"

namespace kelvano {

// `index` (an object or channel index per node) must have at least `count` entries, and each of
// those must lie in [0, bound).
void check_index_array(const NdArray<std::int64_t>& index, std::size_t count, std::uint64_t bound,
                       const char* name,
                       std::source_location where = std::source_location::current());

// The upstream gradient must reach `needed` along `axis` (when anything is read at all).
void check_extent(const NdArray<float>& grad_output, int axis, std::size_t needed,
                  std::source_location where = std::source_location::current());

// The checks of a gradient of the point transform, in the order its kernels need them: batch
// covers the nodes with objects of grad_output, and, when anything is read at all, grad_output
// reaches the thresholds (axis 1) and the directions (axis 2).
void check_point_gradient(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                          const NdArray<float>& lin, const NdArray<float>& grad_output,
                          std::source_location where = std::source_location::current());

// The checks of the index arrays of a per-channel transform: `nodes` entries of batch below
// `objects`, then of channels below `channels_bound`.
void check_channel_indices(const NdArray<std::int64_t>& batch,
                           const NdArray<std::int64_t>& channels, std::size_t nodes,
                           std::uint64_t objects, std::uint64_t channels_bound,
                           std::source_location where = std::source_location::current());

}  // namespace kelvano
