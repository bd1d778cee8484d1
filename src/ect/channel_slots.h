// Each node's (object, channel) pair as one index, batch[i] * channels + channels[i]: the block of
// a per-channel transform that the node adds into.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/ndarray.h"

namespace kelvano {

// For the first `nodes` entries of batch and channels, both already checked to be in range.
inline NdArray<std::int64_t> channel_slots(const NdArray<std::int64_t>& batch,
                                           const NdArray<std::int64_t>& channels,
                                           std::size_t nodes, std::uint64_t n_channels) {
  auto slot = NdArray<std::int64_t>::uninitialized({nodes});
  for (std::size_t i = 0; i < nodes; ++i) {
    slot(i) = batch(i) * static_cast<std::int64_t>(n_channels) + channels(i);
  }
  return slot;
}

}  // namespace kelvano
