// The random source of the seeded directions: a ChaCha keystream (64-bit block counter, 64-bit
// stream number) keyed from a 64-bit seed by a PCG32 expansion, read as 64-bit values.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kelvano {

using ChaChaKey = std::array<std::uint32_t, 8>;

// The eight key words of a seed: eight outputs of a PCG32 generator (XSH-RR output function)
// whose state starts at the seed and advances before each output.
ChaChaKey expand_seed(std::uint64_t seed);

// A ChaCha12 keystream on stream number 0 whose block counter starts at 0, drawn as 64-bit
// values: the k-th draw is keystream bytes 8k .. 8k+7 read as a little-endian integer.
class ChaChaStream {
 public:
  static constexpr int kRounds = 12;
  static constexpr std::uint64_t kStream = 0;

  explicit ChaChaStream(std::uint64_t seed) : key_(expand_seed(seed)) {}

  std::uint64_t next_u64() {
    // Only whole 64-bit values are ever drawn, so the read position is always even and a draw
    // never straddles two refills.
    if (pos_ == kBufferWords) refill();
    const std::uint64_t value = buffer_[pos_] | (std::uint64_t{buffer_[pos_ + 1]} << 32);
    pos_ += 2;
    return value;
  }

 private:
  static constexpr std::size_t kBlocks = 4;
  static constexpr std::size_t kBufferWords = 16 * kBlocks;

  // Computes the next four blocks into the buffer and advances the counter past them.
  void refill();

  ChaChaKey key_;
  std::uint64_t counter_ = 0;
  std::size_t pos_ = kBufferWords;  // an empty buffer: the first draw refills it
  std::array<std::uint32_t, kBufferWords> buffer_;
};

}  // namespace kelvano
