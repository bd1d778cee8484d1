// The interpreter's headers, limited to the stable ABI, and the few declarations that the
// limited API leaves out. Every boundary file includes this first.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include "core/compiler.h"

namespace kelvano::py {

// The METH_FASTCALL | METH_KEYWORDS calling convention; the limited API of 3.10 has the flag
// but no public name for the function type.
using FastCallWithKeywords = PyObject* (*)(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                                           PyObject* kwnames);

// Thrown after a Python exception has been set, to unwind to the entry function (which
// releases what the call holds and returns NULL). Its destructor, defined in errors.cpp, is the key
// function that puts its type information in the common library alone.
struct KELVANO_SHARED_TYPE ErrorSet {
  virtual ~ErrorSet();
};

// Owns one strong reference.
class Ref {
 public:
  Ref() = default;
  explicit Ref(PyObject* owned) : p_(owned) {}
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  Ref(Ref&& other) noexcept : p_(other.p_) { other.p_ = nullptr; }
  Ref& operator=(Ref&& other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Ref() { Py_XDECREF(p_); }

  PyObject* get() const { return p_; }
  PyObject* release() {
    PyObject* p = p_;
    p_ = nullptr;
    return p;
  }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  PyObject* p_ = nullptr;
};

// Lets other threads run Python code while this one runs native code that touches no Python
// object: the interpreter lock is released for the object's lifetime and taken back on every path
// out of its scope, exceptions included.
class LockReleased {
 public:
  LockReleased() : state_(PyEval_SaveThread()) {}
  LockReleased(const LockReleased&) = delete;
  LockReleased& operator=(const LockReleased&) = delete;
  ~LockReleased() { PyEval_RestoreThread(state_); }

 private:
  PyThreadState* state_;
};

// Throws ErrorSet when a call into the interpreter returned NULL.
inline PyObject* check(PyObject* result) {
  if (result == nullptr) throw ErrorSet{};
  return result;
}

}  // namespace kelvano::py
