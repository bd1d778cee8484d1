// The module's function table: 26 entries in registration order.
#pragma once

#include <span>

#include "lib/python.h"

namespace kelvano::py {

// The method definitions, complete with their text-signature docstrings. Built on first use;
// the interpreter keeps pointers into it for the life of the process.
std::span<PyMethodDef> function_table();

}  // namespace kelvano::py
