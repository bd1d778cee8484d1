// Whole-number arithmetic shared by the kernels and their work plans.
#pragma once

#include <cstddef>

namespace kelvano {

// The number of pieces of b that cover a (b > 0): a / b rounded up, without the overflow that
// (a + b - 1) / b has near the top of the range.
constexpr std::size_t ceil_div(std::size_t a, std::size_t b) { return a / b + (a % b != 0); }

}  // namespace kelvano
