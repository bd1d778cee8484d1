// Registered but not yet written: the edge, face and channel kernels.
#include "ect/channels.h"
#include "ect/edges.h"
#include "ect/faces.h"
#include "platform/not_built.h"

namespace kelvano {

NdArray<float> ect_edges_forward(const NdArray<float>&, const NdArray<std::int64_t>&,
                                 const NdArray<std::int64_t>&, const NdArray<float>&,
                                 std::uint64_t, float) {
  throw NotBuilt("compute_ect_edges_forward is not implemented yet");
}
NdArray<float> ect_edges_backward(const NdArray<float>&, const NdArray<std::int64_t>&,
                                  const NdArray<std::int64_t>&, const NdArray<float>&,
                                  const NdArray<float>&, float) {
  throw NotBuilt("compute_ect_edges_backward is not implemented yet");
}
NdArray<float> ect_faces_forward(const NdArray<float>&, const NdArray<std::int64_t>&,
                                 const NdArray<std::int64_t>&, const NdArray<std::int64_t>&,
                                 const NdArray<float>&, std::uint64_t, float) {
  throw NotBuilt("compute_ect_faces_forward is not implemented yet");
}
NdArray<float> ect_faces_backward(const NdArray<float>&, const NdArray<std::int64_t>&,
                                  const NdArray<std::int64_t>&, const NdArray<std::int64_t>&,
                                  const NdArray<float>&, const NdArray<float>&, float) {
  throw NotBuilt("compute_ect_faces_backward is not implemented yet");
}
NdArray<float> ect_channels_forward(const NdArray<float>&, const NdArray<std::int64_t>&,
                                    const NdArray<std::int64_t>&, const NdArray<float>&,
                                    std::uint64_t, std::uint64_t, float) {
  throw NotBuilt("compute_ect_channels_forward is not implemented yet");
}
NdArray<float> ect_channels_backward(const NdArray<float>&, const NdArray<std::int64_t>&,
                                     const NdArray<std::int64_t>&, const NdArray<float>&,
                                     const NdArray<float>&, float) {
  throw NotBuilt("compute_ect_channels_backward is not implemented yet");
}

}  // namespace kelvano
