// The module definition and its initialisation function, the one symbol the library exports.
#include <atomic>
#include <cstdint>

#include "lib/functions.h"
#include "lib/python.h"

namespace kelvano::py {

namespace {

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT,
    "kelvano",
    "",       // __doc__ is the empty string, not None
    0,        // no per-module state
    nullptr,  // functions are added one by one below
    nullptr, nullptr, nullptr, nullptr,
};

// The interpreter that first initialised the module; the module's process-wide state (the
// function table, NumPy's table, the worker pool) cannot be shared with another interpreter.
std::atomic<std::int64_t> owner_interpreter{-1};
PyObject* the_module = nullptr;

// Adds one function to the module and its name to __all__.
void add_function(PyObject* module, PyObject* module_name, PyMethodDef* def) {
  Ref function(check(PyCMethod_New(def, module, module_name, nullptr)));
  Ref name(check(PyObject_GetAttrString(function.get(), "__name__")));
  if (!PyUnicode_Check(name.get())) {
    PyErr_SetString(PyExc_TypeError, "a function's __name__ must be a str");
    throw ErrorSet{};
  }
  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw ErrorSet{};
    PyErr_Clear();
    all = Ref(check(PyList_New(0)));
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw ErrorSet{};
  }
  if (PyList_Append(all.get(), name.get()) < 0) throw ErrorSet{};
  if (PyObject_SetAttr(module, name.get(), function.get()) < 0) throw ErrorSet{};
}

PyObject* create_module() {
  Ref module(check(PyModule_Create2(&module_def, 3)));
  Ref module_name(check(PyModule_GetNameObject(module.get())));
  for (PyMethodDef& def : function_table()) add_function(module.get(), module_name.get(), &def);
  return module.release();
}

PyObject* init() {
  const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (current == -1) return nullptr;
  std::int64_t expected = -1;
  if (!owner_interpreter.compare_exchange_strong(expected, current) && expected != current) {
    PyErr_SetString(PyExc_ImportError,
                    "kelvano does not support sub-interpreters: it can be imported in only one "
                    "interpreter per process");
    return nullptr;
  }
  if (the_module == nullptr) {
    the_module = create_module();
  }
  Py_INCREF(the_module);
  return the_module;
}

}  // namespace

}  // namespace kelvano::py

PyMODINIT_FUNC PyInit_kelvano() {
  try {
    return kelvano::py::init();
  } catch (const kelvano::py::ErrorSet&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    return PyErr_NoMemory();
  }
}
