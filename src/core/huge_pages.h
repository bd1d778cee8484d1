// The transparent huge page of x86-64 Linux (2 MiB), around which large arrays and their
// parallel copies are laid out.
#pragma once

#include <cstddef>

namespace kelvano {

inline constexpr std::size_t kHugePage = std::size_t{1} << 21;

// `n` (an address or a size) rounded down or up to a multiple of kHugePage.
constexpr std::size_t huge_page_floor(std::size_t n) { return n & ~(kHugePage - 1); }
constexpr std::size_t huge_page_ceil(std::size_t n) { return huge_page_floor(n + kHugePage - 1); }

}  // namespace kelvano
