/*
 * Turns C++ failures into Python exceptions. set_python_error_from_current_exception rethrows the
 * exception in flight and maps each kind to a Python exception type. Internal failures go through
 * raise_internal_failure, which prints a located line to stderr and raises InternalFailure, a
 * class created the first time it is needed. take_error_description drains the current Python
 * exception into text, and signal_raised runs pending signal handlers while holding the
 * interpreter lock only briefly. A failure while any of this mapping runs ends in panic, which
 * writes one line to stderr and aborts.
 */
#include "lib/errors.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string_view>

#include "core/cancel.h"
#include "core/failure.h"

namespace kelvano::py {

ErrorSet::~ErrorSet() = default;

namespace {

constexpr const char* kInternalFailureDoc =
    "Raised when kelvano's native code fails internally (an index past an array's end, shapes "
    "that cannot be combined, an element count that overflows).\n\n"
    "Like SystemExit it derives from BaseException, not Exception, so that it typically "
    "propagates all the way up and makes the interpreter exit.";

constexpr const char* kGenericMessage = "internal failure in kelvano's native code";

[[noreturn, gnu::cold]] void panic() {
  std::fputs("uncaught panic at ffi boundary\n", stderr);
  // Flushes before abort so the line is written out before the process ends.
  std::fflush(stderr);
  std::abort();
}

// Created on the first internal failure and kept for the life of the process.
PyObject* internal_failure_class() {
  // Holds the one reference PyErr_NewExceptionWithDoc returns; it is never released.
  static PyObject* cls = nullptr;
  if (cls == nullptr) {
    cls = PyErr_NewExceptionWithDoc("kelvano.InternalFailure", kInternalFailureDoc,
                                    PyExc_BaseException, nullptr);
    // Without the class there is no exception left to raise, so a failed creation ends the
    // process.
    if (cls == nullptr) panic();
  }
  return cls;
}

// The source path from the project's src/ on, whatever directory the build ran in.
std::string_view project_path(const char* file) {
  std::string_view path(file);
  // rfind takes the last "/src/", so "/w/src/x/src/lib/errors.cpp" gives "src/lib/errors.cpp"; a
  // path with no "/src/" is returned whole.
  const auto at = path.rfind("/src/");
  return at == std::string_view::npos ? path : path.substr(at + 1);
}

void raise_internal_failure(const char* message, const std::source_location* where) {
  // A null or empty what() falls back to the generic message, so the exception's text is never
  // empty.
  if (message == nullptr || *message == '\0') message = kGenericMessage;
  if (where != nullptr) {
    const std::string file(project_path(where->file_name()));
    PySys_FormatStderr("kelvano: internal failure at %s:%u (%s): %s\n", file.c_str(),
                       static_cast<unsigned>(where->line()), where->function_name(), message);
  } else {
    PySys_FormatStderr("kelvano: internal failure: %s\n", message);
  }
  PyErr_SetString(internal_failure_class(), message);
}

}  // namespace

std::string take_error_description() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  // Normalizing turns a lazily set (type, value) pair into an instance, so str(value) yields its
  // message.
  PyErr_NormalizeException(&type, &value, &traceback);
  std::string text = "unknown error";
  // With no exception set, the description stays "unknown error".
  if (type != nullptr) {
    Ref name(PyObject_GetAttrString(type, "__name__"));
    Ref message(value != nullptr ? PyObject_Str(value) : nullptr);
    const char* name_text = name ? PyUnicode_AsUTF8AndSize(name.get(), nullptr) : nullptr;
    const char* message_text = message ? PyUnicode_AsUTF8AndSize(message.get(), nullptr) : nullptr;
    text = std::string(name_text != nullptr ? name_text : "Exception") + ": " +
           (message_text != nullptr ? message_text : "");
  }
  // Clears anything raised by the __name__ lookup or str() above, then drops the three references
  // PyErr_Fetch handed over.
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  return text;
}

bool signal_raised() noexcept {
  // PyGILState_Ensure works whether or not this thread holds the lock, and Release restores the
  // state it found.
  const PyGILState_STATE held = PyGILState_Ensure();
  const bool raised = PyErr_CheckSignals() != 0;
  PyGILState_Release(held);
  return raised;
}

void set_python_error_from_current_exception() noexcept {
  try {
    try {
      // Rethrowing lets one chain of clauses sort the exception by type. They are tried in order,
      // so a specific type must stay above std::exception and the catch-all.
      throw;
    } catch (const ErrorSet&) {
      // The Python exception is already set.
    } catch (const Cancelled&) {
      // signal_raised() left the exception of the signal's handler set.
      if (PyErr_Occurred() == nullptr) PyErr_SetNone(PyExc_KeyboardInterrupt);
    } catch (const Failure& failure) {
      // Failure carries a source location, so the stderr line gets file:line (function).
      raise_internal_failure(failure.what(), &failure.where());
    } catch (const AllocationFailure& failure) {
      PyErr_SetString(PyExc_MemoryError, failure.what());
    } catch (const std::bad_alloc&) {
      PyErr_SetString(PyExc_MemoryError, "out of memory");
    } catch (const std::exception& other) {
      raise_internal_failure(other.what(), nullptr);
    } catch (...) {
      // A thrown value that is not a std::exception has no text; the null message selects the
      // generic one.
      raise_internal_failure(nullptr, nullptr);
    }
  } catch (...) {
    // A failure while a failure is being reported leaves nothing sound to return to.
    panic();
  }
}

}  // namespace kelvano::py
