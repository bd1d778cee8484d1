#include "ect/step_bodies.h"

namespace kelvano {

// Builds the AVX2 table of loops from the shared bodies.
const StepLoops step_loops_avx2 = simd::make_step_loops<simd::Avx2>();

}  // namespace kelvano
