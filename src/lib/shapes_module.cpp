// The module kelvano_shapes._native: its definition and its initialisation function, the one
// symbol its shared object exports.
#include "lib/module.h"
#include "lib/shapes_functions.h"

namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "kelvano_shapes._native",
    "The native functions of kelvano_shapes.",
    0,        // no per-module state
    nullptr,  // functions are added one by one
    nullptr, nullptr, nullptr, nullptr,
};

PyObject* the_module = nullptr;

}  // namespace

PyMODINIT_FUNC PyInit__native() {
  return kelvano::py::init_module(module_def, kelvano::py::shapes_function_table(), the_module);
}
