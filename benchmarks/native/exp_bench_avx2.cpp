/*
 * Instantiates the shared step loop over simd::Avx2 behind a plain function.
 */
#include "step_loops.h"

namespace kelvano::bench {

void step_loop_avx2(const StepWork& w) { step_loop<simd::Avx2>(w); }

}  // namespace kelvano::bench
