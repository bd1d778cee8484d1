// Registered but not yet written: the hard-threshold counting kernels.
#include "ect/counts.h"
#include "platform/not_built.h"

namespace kelvano {

NdArray<float> fast_ect(const NdArray<float>&, std::uint64_t) {
  throw NotBuilt("compute_fast_ect is not implemented yet");
}
NdArray<float> fast_ect_batched(const NdArray<float>&, const NdArray<std::int64_t>&, std::uint64_t,
                                std::uint64_t) {
  throw NotBuilt("compute_fast_ect_batched is not implemented yet");
}

}  // namespace kelvano
