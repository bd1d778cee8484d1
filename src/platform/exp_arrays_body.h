// The vector exponential over arrays, instantiated for every target by exp_arrays.cpp (see
// foreach_target.h; no include guard).
#include "platform/exp_arrays.h"
#include "platform/vecmath.h"

KELVANO_TARGET_BEGIN

inline constexpr ExpFloats exp_floats_entry = &exp_array<Vec>;

KELVANO_TARGET_END
