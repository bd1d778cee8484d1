// The function table of kelvano_shapes._native.
#pragma once

#include <span>

#include "lib/python.h"

namespace kelvano::py {

// The method definitions, complete with their text-signature docstrings. Built on first use;
// the interpreter keeps pointers into it for the life of the process.
std::span<PyMethodDef> shapes_function_table();

}  // namespace kelvano::py
