// Validation that a kernel runs once, before its loops, so that the loops can index unchecked.
// The outcome is that of checked element access: a Failure and no result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <source_location>

#include "platform/ndarray.h"

namespace kelvano {

// `index` (an object or channel index per node) must have at least `count` entries, and each of
// those must lie in [0, bound).
void check_index_array(const NdArray<std::int64_t>& index, std::size_t count, std::uint64_t bound,
                       const char* name,
                       std::source_location where = std::source_location::current());

// The upstream gradient must reach `needed` along `axis` (when anything is read at all).
void check_extent(const NdArray<float>& grad_output, int axis, std::size_t needed,
                  std::source_location where = std::source_location::current());

}  // namespace kelvano
