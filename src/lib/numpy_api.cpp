#define KELVANO_DEFINE_NUMPY_API
#include "lib/numpy_api.h"

#include <string>

#include "lib/errors.h"
#include "core/failure.h"

namespace kelvano::py {

namespace {

// Imports NumPy and takes the table from the _ARRAY_API capsule of its multiarray module,
// which lives in numpy._core from NumPy 2 on and in numpy.core before.
void **load_array_api() {
  Ref numpy(check(PyImport_ImportModule("numpy")));
  Ref version(check(PyObject_GetAttrString(numpy.get(), "__version__")));
  Ref lib(check(PyImport_ImportModule("numpy.lib")));
  Ref numpy_version(check(PyObject_GetAttrString(lib.get(), "NumpyVersion")));
  Ref parsed(check(PyObject_CallFunctionObjArgs(numpy_version.get(), version.get(), nullptr)));
  Ref major_obj(check(PyObject_GetAttrString(parsed.get(), "major")));
  const unsigned long major = PyLong_AsUnsignedLong(major_obj.get());
  if (major == static_cast<unsigned long>(-1) && PyErr_Occurred()) throw ErrorSet{};
  const char* core = major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray";
  Ref multiarray(check(PyImport_ImportModule(core)));
  Ref capsule(check(PyObject_GetAttrString(multiarray.get(), "_ARRAY_API")));
  void* table = PyCapsule_GetPointer(capsule.get(), nullptr);
  if (table == nullptr) throw ErrorSet{};
  return static_cast<void**>(table);
}

}  // namespace

void require_numpy() {
  if (PyArray_API != nullptr) return;
  try {
    void** table = load_array_api();
    PyArray_API = table;
    // The headers' version-dependent accessors consult the running NumPy's feature version.
    PyArray_RUNTIME_VERSION = static_cast<int>(PyArray_GetNDArrayCFeatureVersion());
  } catch (const ErrorSet&) {
    fail("Failed to access NumPy array API capsule: " + take_error_description());
  }
}

}  // namespace kelvano::py
