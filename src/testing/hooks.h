// Entry points that only the native checks and benchmarks call (tests/native, benchmarks/native):
// they pick a vector target, or a number of rounds, that the modules never choose. Everything in
// src/testing is compiled into those programs alone, never into the modules' library. (The
// vector exponential over arrays, exp_floats, is declared in exp_arrays.h beside this file.)
#pragma once

#include <cstdint>

#include "directions/random_source.h"
#include "simd/cpu.h"
#include "core/ndarray.h"

namespace kelvano {

// node_heights computed by the code of `isa` (which gives the same bits); raises a Failure if
// this CPU cannot run it.
NdArray<float> node_heights(Isa isa, View<const float> x, View<const float> v);

// One ChaCha block: the 16 output words for the given key, 64-bit block counter (words 12-13,
// low word first) and 64-bit stream number (words 14-15). `rounds` is even: 20 for ChaCha20,
// 12 for the seeded stream.
void chacha_block(const ChaChaKey& key, std::uint64_t counter, std::uint64_t stream, int rounds,
                  std::uint32_t out[16]);

}  // namespace kelvano
