/*
 * Routes node_heights to the height product of one chosen target, and computes a single ChaCha
 * block from a key, block counter and stream number.
 */
#include "testing/hooks.h"

#include <cstring>

#include "directions/chacha.h"
#include "ect/heights.h"

namespace kelvano {

NdArray<float> node_heights(Isa isa, View<const float> x, View<const float> v) {
  return node_heights(height_product(isa), x, v);
}

void chacha_block(const ChaChaKey& key, std::uint64_t counter, std::uint64_t stream, int rounds,
                  std::uint32_t out[16]) {
  std::uint32_t input[16], x[16];
  chacha::initial_state(input, key, counter, stream);
  // The permutation works on a copy so that the unpermuted input is still there for the
  // feed-forward below.
  std::memcpy(x, input, sizeof(x));
  chacha::permute(x, rounds);
  // Each output word is the permuted word plus its input word, wrapping mod 2^32.
  for (int w = 0; w < 16; ++w) out[w] = x[w] + input[w];
}

}  // namespace kelvano
