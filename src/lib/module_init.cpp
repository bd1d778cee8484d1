/*
 * Creates an extension module from a definition and a method table, with init_module as the
 * noexcept body of a PyInit_ function. init records the first interpreter's ID in a process-wide
 * atomic and refuses every other interpreter. create_module builds the module once and hands each
 * method to add_function, which binds it, sets it as an attribute and lists public names in
 * __all__. Failures travel as ErrorSet or std::bad_alloc up to init_module, which turns them into
 * NULL. The caller's `instance` keeps the module, so later calls return the same object with a new
 * reference.
 */
#include <atomic>
#include <cstdint>
#include <new>

#include "lib/module.h"

namespace kelvano::py {

namespace {

// The interpreter that first initialised one of the modules.
std::atomic<std::int64_t> owner_interpreter{-1};

// Adds one function to the module and, unless it is private (its name starts with an underscore:
// a native part of a function the package defines in Python), its name to __all__.
void add_function(PyObject* module, PyObject* module_name, PyMethodDef* def) {
  // The function is bound with the module as its self and the module's name as its __module__.
  Ref function(check(PyCMethod_New(def, module, module_name, nullptr)));
  Ref name(check(PyObject_GetAttrString(function.get(), "__name__")));
  if (!PyUnicode_Check(name.get())) {
    PyErr_SetString(PyExc_TypeError, "a function's __name__ must be a str");
    throw ErrorSet{};
  }
  // The first call finds no __all__ and creates an empty list. Any error other than AttributeError
  // is passed on.
  Ref all(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw ErrorSet{};
    PyErr_Clear();
    all = Ref(check(PyList_New(0)));
    if (PyObject_SetAttrString(module, "__all__", all.get()) < 0) throw ErrorSet{};
  }
  const bool is_private = PyUnicode_ReadChar(name.get(), 0) == '_';
  if (!is_private && PyList_Append(all.get(), name.get()) < 0) throw ErrorSet{};
  if (PyObject_SetAttr(module, name.get(), function.get()) < 0) throw ErrorSet{};
}

PyObject* create_module(PyModuleDef& def, std::span<PyMethodDef> functions) {
  Ref module(check(PyModule_Create2(&def, 3)));
  Ref module_name(check(PyModule_GetNameObject(module.get())));
  for (PyMethodDef& function : functions) add_function(module.get(), module_name.get(), &function);
  return module.release();
}

PyObject* init(PyModuleDef& def, std::span<PyMethodDef> functions, PyObject*& instance) {
  const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
  // An ID of -1 means the lookup failed and left an exception set.
  if (current == -1) return nullptr;
  std::int64_t expected = -1;
  // Only the first caller swaps -1 for its ID. A failed swap leaves the owner's ID in `expected`,
  // so re-importing in the owner passes. Example: owner 0, caller 1 gets ImportError.
  if (!owner_interpreter.compare_exchange_strong(expected, current) && expected != current) {
    PyErr_Format(PyExc_ImportError,
                 "%s does not support sub-interpreters: it can be imported in only one "
                 "interpreter per process",
                 def.m_name);
    return nullptr;
  }
  // If create_module throws, `instance` stays nullptr and the next import tries again.
  if (instance == nullptr) instance = create_module(def, functions);
  // The caller gets its own reference, and `instance` keeps one for later calls.
  Py_INCREF(instance);
  return instance;
}

}  // namespace

PyObject* init_module(PyModuleDef& def, std::span<PyMethodDef> functions,
                      PyObject*& instance) noexcept {
  try {
    return init(def, functions, instance);
  } catch (const ErrorSet&) {
    return nullptr;
  } catch (const std::bad_alloc&) {
    // PyErr_NoMemory sets MemoryError and returns NULL.
    return PyErr_NoMemory();
  }
}

}  // namespace kelvano::py
