#include "directions/random_source.h"

#include <bit>
#include <cstring>

#include "platform/compiler.h"

namespace kelvano {

ChaChaKey expand_seed(std::uint64_t seed) {
  constexpr std::uint64_t kMultiplier = 6364136223846793005u;
  constexpr std::uint64_t kIncrement = 0xa17654e46fbe17f3u;
  ChaChaKey key;
  std::uint64_t state = seed;
  for (std::uint32_t& word : key) {
    state = state * kMultiplier + kIncrement;
    const auto xorshifted = static_cast<std::uint32_t>((state >> 45) ^ (state >> 27));
    word = std::rotr(xorshifted, static_cast<int>(state >> 59));
  }
  return key;
}

namespace {

// Four 32-bit lanes. With the compiler's vector types the four blocks of a refill go through the
// rounds side by side, one block per lane, in whatever vector registers the CPU has (plain SSE2
// on any x86-64, NEON on aarch64); the arithmetic is the same as for a single block.
using Words4 = KELVANO_VECTOR(std::uint32_t, 16);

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

}  // namespace

void chacha_block(const ChaChaKey& key, std::uint64_t counter, std::uint64_t stream, int rounds,
                  std::uint32_t out[16]) {
  std::uint32_t input[16], x[16];
  initial_state(input, key, counter, stream);
  std::memcpy(x, input, sizeof(x));
  permute(x, rounds);
  for (int w = 0; w < 16; ++w) out[w] = x[w] + input[w];
}

void ChaChaStream::refill() {
  static_assert(kBlocks == sizeof(Words4) / sizeof(std::uint32_t));
  Words4 input[16], x[16];
  initial_state(input, key_, counter_, kStream);
  std::memcpy(x, input, sizeof(x));
  permute(x, kRounds);
  for (int w = 0; w < 16; ++w) {
    const Words4 sum = x[w] + input[w];
    for (std::size_t l = 0; l < kBlocks; ++l) buffer_[16 * l + w] = sum[l];
  }
  counter_ += kBlocks;
  pos_ = 0;
}

}  // namespace kelvano
