#include "directions/random_source.h"

#include <bit>
#include <cstring>

#include "directions/chacha.h"
#include "core/compiler.h"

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

}  // namespace

void ChaChaStream::refill() {
  static_assert(kBlocks == sizeof(Words4) / sizeof(std::uint32_t));
  Words4 input[16], x[16];
  chacha::initial_state(input, key_, counter_, kStream);
  std::memcpy(x, input, sizeof(x));
  chacha::permute(x, kRounds);
  for (int w = 0; w < 16; ++w) {
    const Words4 sum = x[w] + input[w];
    for (std::size_t l = 0; l < kBlocks; ++l) buffer_[16 * l + w] = sum[l];
  }
  counter_ += kBlocks;
  pos_ = 0;
}

}  // namespace kelvano
