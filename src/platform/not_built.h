// Raised by kernels that are registered but not written yet; the boundary reports it as
// NotImplementedError. Goes away with the last such kernel.
#pragma once

#include <stdexcept>

namespace kelvano {

struct NotBuilt : std::logic_error {
  using std::logic_error::logic_error;
};

}  // namespace kelvano
