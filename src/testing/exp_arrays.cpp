/*
 * Compiles the exp_arrays_body.h kernel for each target and routes both exp_floats overloads
 * through one dispatch table of those kernels.
 */
#include "testing/exp_arrays.h"

#include "simd/dispatch.h"

// foreach_target.h includes this body once per target row, each in its own namespace and
// instruction-set region.
#define KELVANO_TARGET_BODY "testing/exp_arrays_body.h"
#include "simd/foreach_target.h"

namespace kelvano {

namespace {
KELVANO_DEFINE_DISPATCH(ExpFloats, exp_routine, exp_floats_entry)
}  // namespace

void exp_floats(Isa isa, const float* x, float* y, std::size_t n) { exp_routine(isa)(x, y, n); }

void exp_floats(const float* x, float* y, std::size_t n) { exp_routine()(x, y, n); }

}  // namespace kelvano
