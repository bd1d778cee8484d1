// Registered but not yet written: the direction generators.
#include "directions/generators.h"
#include "platform/not_built.h"

namespace kelvano {

// Each generator entry point here throws NotBuilt with the name of its public generator, so a call
// ends in an exception and never returns an array.
NdArray<float> directions_2d(std::uint64_t) {
  throw NotBuilt("generate_2d_directions is not implemented yet");
}
NdArray<float> multiview_directions(std::uint64_t, std::uint64_t) {
  throw NotBuilt("generate_multiview_directions is not implemented yet");
}
NdArray<float> spherical_grid_directions(std::uint64_t, std::uint64_t) {
  throw NotBuilt("generate_spherical_grid_directions is not implemented yet");
}
// This overload takes its array by const reference and throws NotBuilt like the others.
NdArray<float> normalize_directions(const NdArray<float>&) {
  throw NotBuilt("normalize_directions is not implemented yet");
}
NdArray<float> uniform_directions(std::uint64_t, std::uint64_t, std::uint64_t) {
  throw NotBuilt("generate_uniform_directions is not implemented yet");
}

}  // namespace kelvano
