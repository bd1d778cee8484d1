#include "ect/step_bodies.h"

namespace kelvano {

// Builds the AVX-512 table of loops from the shared bodies.
const StepLoops step_loops_avx512 = simd::make_step_loops<simd::Avx512>();

}  // namespace kelvano
