// The vector exponential over arrays, per target: for the exhaustive check and the benchmarks,
// which compare the targets on one machine. Defined in exp_arrays.cpp beside it, which only
// their programs are built with (see testing/hooks.h).
#pragma once

#include <cstddef>

#include "simd/cpu.h"

namespace kelvano {

// y[i] = exp(x[i]) (vecmath.h) for n floats; x and y may be the same array.
using ExpFloats = void (*)(const float* x, float* y, std::size_t n);

// The same computed by the code of `isa`; raises a Failure if this CPU cannot run it.
void exp_floats(Isa isa, const float* x, float* y, std::size_t n);

// The same on the process's target (chosen_isa()).
void exp_floats(const float* x, float* y, std::size_t n);

}  // namespace kelvano
