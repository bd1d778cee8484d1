// The module kelvano: its definition and its initialisation function, the one symbol its shared
// object exports.
#include "lib/functions.h"
#include "lib/module.h"

namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "kelvano",
    "",       // __doc__ is the empty string, not None
    0,        // no per-module state
    nullptr,  // functions are added one by one
    nullptr, nullptr, nullptr, nullptr,
};

PyObject* the_module = nullptr;

}  // namespace

PyMODINIT_FUNC PyInit_kelvano() {
  return kelvano::py::init_module(module_def, kelvano::py::function_table(), the_module);
}
