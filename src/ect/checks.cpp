#include "ect/checks.h"

#include <string>

namespace kelvano {

void check_index_array(const NdArray<std::int64_t>& index, std::size_t count, std::uint64_t bound,
                       const char* name, std::source_location where) {
  if (count == 0) return;
  if (index.extent(0) < count) fail_index(count - 1, 0, index.extent(0), where);
  for (std::size_t i = 0; i < count; ++i) {
    const std::int64_t value = index(i);
    if (value < 0 || static_cast<std::uint64_t>(value) >= bound) {
      fail(std::string(name) + "[" + std::to_string(i) + "]=" + std::to_string(value) +
               " is outside the " + std::to_string(bound) + " slices of the result",
           where);
    }
  }
}

void check_extent(const NdArray<float>& grad_output, int axis, std::size_t needed,
                  std::source_location where) {
  if (needed > 0 && grad_output.extent(axis) < needed) {
    fail_index(needed - 1, axis, grad_output.extent(axis), where);
  }
}

}  // namespace kelvano
