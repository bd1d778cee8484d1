/*
 * Instantiates the shared step loop over simd::Avx512 behind a plain function.
 */
#include "step_loops.h"

namespace kelvano::bench {

void step_loop_avx512(const StepWork& w) { step_loop<simd::Avx512>(w); }

}  // namespace kelvano::bench
