// Registered but not yet written: the channel kernels.
#include "ect/channels.h"
#include "platform/not_built.h"

namespace kelvano {

// Every argument is ignored: a call only throws NotBuilt naming compute_ect_channels_forward, so
// no transform is ever returned.
NdArray<float> ect_channels_forward(const NdArray<float>&, const NdArray<std::int64_t>&,
                                    const NdArray<std::int64_t>&, const NdArray<float>&,
                                    std::uint64_t, std::uint64_t, float) {
  throw NotBuilt("compute_ect_channels_forward is not implemented yet");
}
// Likewise ignores its inputs and throws NotBuilt before any gradient is formed.
NdArray<float> ect_channels_backward(const NdArray<float>&, const NdArray<std::int64_t>&,
                                     const NdArray<std::int64_t>&, const NdArray<float>&,
                                     const NdArray<float>&, float) {
  throw NotBuilt("compute_ect_channels_backward is not implemented yet");
}

}  // namespace kelvano
