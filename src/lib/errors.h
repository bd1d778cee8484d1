// How failures become Python exceptions: the InternalFailure class, its stderr diagnostic, and
// the catch-all that guards every entry function.
#pragma once

#include <string>

#include "lib/python.h"

namespace kelvano::py {

// Clears the interpreter's current exception and returns "TypeName: message" describing it.
std::string take_error_description();

// Runs the handlers of signals that arrived (Ctrl-C's raises KeyboardInterrupt), taking the
// interpreter lock for the moment, on a thread that released it; true when one raised, whose
// exception then stays set for the call to return. The poll of a cancellable call (CancelScope):
// only the main thread runs handlers, so calls from other threads are never interrupted.
bool signal_raised() noexcept;

// Turns whatever the current C++ exception is into the Python exception the caller sees; call
// from a catch block only. Never throws.
void set_python_error_from_current_exception() noexcept;

// Runs `body` and maps every failure it throws to a Python exception (returning NULL). The one
// exit path of every entry function.
template <class Body>
PyObject* guarded(Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    set_python_error_from_current_exception();
    return nullptr;
  }
}

}  // namespace kelvano::py
