#include "ect/step_loops.h"

#include "ect/step_bodies.h"
#include "platform/cpu.h"

namespace kelvano {

const StepLoops step_loops_baseline = simd::make_step_loops<simd::Scalar>();

const StepLoops& step_loops() {
  static const StepLoops& loops =
      *pick_isa(&step_loops_baseline, &step_loops_avx2, &step_loops_avx512);
  return loops;
}

}  // namespace kelvano
