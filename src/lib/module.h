// Creation of an extension module from its definition and function table: shared by the modules
// kelvano and kelvano_shapes._native.
#pragma once

#include <span>

#include "lib/python.h"

namespace kelvano::py {

// The body of a PyInit_ function: the module, created on the first call (its functions added one
// by one, their names listed in __all__) and the same object on later calls; NULL with an
// exception set when it cannot be made. The process-wide state behind every module (the NumPy
// table, the worker pool) belongs to the first interpreter that imported any of them, so any
// other interpreter gets ImportError.
PyObject* init_module(PyModuleDef& def, std::span<PyMethodDef> functions,
                      PyObject*& instance) noexcept;

}  // namespace kelvano::py
