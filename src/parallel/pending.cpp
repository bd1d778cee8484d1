// Registered but not yet written: the parallel kernels and the batch pipeline.
#include "parallel/parallel_kernels.h"
#include "platform/not_built.h"

namespace kelvano {

// The parameters are unnamed, so no argument is read or checked: every call, even with empty
// arrays, throws NotBuilt with a message naming the compute_ entry point.
NdArray<float> ect_points_forward_parallel(const NdArray<float>&, const NdArray<std::int64_t>&,
                                           const NdArray<float>&, std::uint64_t, float) {
  throw NotBuilt("compute_ect_points_forward_parallel is not implemented yet");
}
NdArray<float> ect_points_backward_parallel(const NdArray<float>&, const NdArray<std::int64_t>&,
                                            const NdArray<float>&, const NdArray<float>&, float) {
  throw NotBuilt("compute_ect_points_backward_parallel is not implemented yet");
}
NdArray<float> ect_channels_forward_parallel(const NdArray<float>&, const NdArray<std::int64_t>&,
                                             const NdArray<std::int64_t>&, const NdArray<float>&,
                                             std::uint64_t, std::uint64_t, float) {
  throw NotBuilt("compute_ect_channels_forward_parallel is not implemented yet");
}
// Same throw-only form for the fast transform and its batched twin; the thrown message, not the
// inputs, tells the caller which entry was reached.
NdArray<float> fast_ect_parallel(const NdArray<float>&, std::uint64_t) {
  throw NotBuilt("compute_fast_ect_parallel is not implemented yet");
}
NdArray<float> fast_ect_batched_parallel(const NdArray<float>&, const NdArray<std::int64_t>&,
                                         std::uint64_t, std::uint64_t) {
  throw NotBuilt("compute_fast_ect_batched_parallel is not implemented yet");
}
// Node heights over a batch are not computed; NotBuilt is thrown before any output is made.
NdArray<float> node_heights_batch_parallel(const NdArray<float>&, const NdArray<float>&) {
  throw NotBuilt("compute_node_heights_batch_parallel is not implemented yet");
}
// The batch pipeline's entry also throws at once, whatever its float and count arguments are.
NdArray<float> ect_batch_parallel(const NdArray<float>&, const NdArray<float>&, float,
                                  std::uint64_t, float) {
  throw NotBuilt("compute_ect_batch_parallel is not implemented yet");
}

}  // namespace kelvano
