// The parts of the ChaCha block function, over one 32-bit word or a vector of the same word of
// several blocks: the random stream runs four blocks side by side, and the native checks run one
// block against published test vectors.
#pragma once

#include <cstdint>
#include <cstring>

#include "directions/random_source.h"
#include "core/compiler.h"

namespace kelvano::chacha {

template <class W>
KELVANO_INLINE W rotl(W v, int bits) {
  return (v << bits) | (v >> (32 - bits));
}

// The ChaCha permutation of a 16-word state, `rounds` / 2 double rounds; W is one word or a
// vector of the same word of several blocks.
template <class W>
KELVANO_INLINE void permute(W (&x)[16], int rounds) {
  const auto quarter = [&x](int a, int b, int c, int d) {
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 16);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 12);
    x[a] += x[b]; x[d] = rotl(x[d] ^ x[a], 8);
    x[c] += x[d]; x[b] = rotl(x[b] ^ x[c], 7);
  };
  for (int r = 0; r < rounds; r += 2) {
    quarter(0, 4, 8, 12);
    quarter(1, 5, 9, 13);
    quarter(2, 6, 10, 14);
    quarter(3, 7, 11, 15);
    quarter(0, 5, 10, 15);
    quarter(1, 6, 11, 12);
    quarter(2, 7, 8, 13);
    quarter(3, 4, 9, 14);
  }
}

// The input state; W's lanes hold consecutive blocks, from `counter` on (modulo 2^64).
template <class W>
KELVANO_INLINE void initial_state(W (&input)[16], const ChaChaKey& key,
                                                 std::uint64_t counter, std::uint64_t stream) {
  // "expand 32-byte k" as four little-endian words.
  constexpr std::uint32_t kSigma[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  constexpr int kLanes = sizeof(W) / sizeof(std::uint32_t);
  for (int w = 0; w < 4; ++w) input[w] = W{} + kSigma[w];
  for (int w = 0; w < 8; ++w) input[4 + w] = W{} + key[w];
  input[14] = W{} + static_cast<std::uint32_t>(stream);
  input[15] = W{} + static_cast<std::uint32_t>(stream >> 32);
  std::uint32_t low[kLanes], high[kLanes];
  for (int l = 0; l < kLanes; ++l) {
    const std::uint64_t block = counter + static_cast<std::uint64_t>(l);
    low[l] = static_cast<std::uint32_t>(block);
    high[l] = static_cast<std::uint32_t>(block >> 32);
  }
  std::memcpy(&input[12], low, sizeof(W));
  std::memcpy(&input[13], high, sizeof(W));
}

}  // namespace kelvano::chacha
