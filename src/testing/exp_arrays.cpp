#include "testing/exp_arrays.h"

#include "platform/dispatch.h"

#define KELVANO_TARGET_BODY "testing/exp_arrays_body.h"
#include "platform/foreach_target.h"

namespace kelvano {

namespace {
constexpr auto kExpFloats = KELVANO_PER_TARGET(exp_floats_entry);
}  // namespace

void exp_floats(Isa isa, const float* x, float* y, std::size_t n) { kExpFloats.of(isa)(x, y, n); }

void exp_floats(const float* x, float* y, std::size_t n) {
  static const ExpFloats run = kExpFloats.of(chosen_isa());
  run(x, y, n);
}

}  // namespace kelvano
