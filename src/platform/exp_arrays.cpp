/*
 * Runs the vector exponential over float arrays, either on a named target or on one picked once
 * per process, with a scalar baseline entry.
 */
#include "platform/exp_arrays.h"

#include <string>

#include "platform/failure.h"
#include "platform/vecmath.h"

namespace kelvano {

void exp_floats_baseline(const float* x, float* y, std::size_t n) { simd::exp_array<simd::Scalar>(x, y, n); }

// Unbuilt or unrunnable targets fail before the switch; any other target, neon included, takes the
// baseline case.
void exp_floats(Isa isa, const float* x, float* y, std::size_t n) {
  if (!cpu_supports(isa)) fail(std::string("this CPU cannot run the ") + isa_name(isa) + " code");
  switch (isa) {
    case Isa::avx512:
      return exp_floats_avx512(x, y, n);
    case Isa::avx2:
      return exp_floats_avx2(x, y, n);
    default:
      return exp_floats_baseline(x, y, n);
  }
}

void exp_floats(const float* x, float* y, std::size_t n) {
  static const auto run = pick_isa(&exp_floats_baseline, &exp_floats_avx2, &exp_floats_avx512);
  run(x, y, n);
}

}  // namespace kelvano
