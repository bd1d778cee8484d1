// The fast-call argument parser: positional and keyword arguments into one slot per parameter,
// with the interpreter's usual TypeError messages.
#pragma once

#include <array>
#include <string_view>

#include "lib/python.h"

namespace kelvano::py {

inline constexpr int kMaxParams = 12;

// A parameter's default: none (the parameter is required), None, or a number (for a parameter
// converted to float32).
struct Default {
  enum class Kind : unsigned char { required, none, number };
  Kind kind = Kind::required;
  float number = 0.0f;
};

// What the parser knows of a function: its name, its parameters in order with their defaults,
// and how many lead without a default (the required ones; the rest all have one).
struct Signature {
  const char* name;
  std::array<const char*, kMaxParams> params;
  std::array<Default, kMaxParams> defaults;
  int n_params;
  int n_required;
  // Whether a wrong array says what was expected and what came ("a 2-d numpy.ndarray of
  // float32, not ..."), and a count out of range is a ValueError, as in kelvano_shapes; kelvano's
  // own functions keep their shorter messages.
  bool detailed_errors = false;

  // The slot of the parameter named `param`. Only ever evaluated while compiling, so that a
  // name the signature lacks is a compile error rather than a wrong slot.
  consteval int slot(std::string_view param) const {
    const int p = find(param);
    if (p < 0) throw "the signature has no parameter of this name";
    return p;
  }
  consteval bool has(std::string_view param) const { return find(param) >= 0; }

 private:
  constexpr int find(std::string_view param) const {
    for (int p = 0; p < n_params; ++p) {
      if (std::string_view(params[p]) == param) return p;
    }
    return -1;
  }
};

// Borrowed references, one per parameter; nullptr where nothing was given.
using Slots = std::array<PyObject*, kMaxParams>;

// Fills `slots` from a METH_FASTCALL | METH_KEYWORDS call, or sets a TypeError and throws ErrorSet.
Slots parse_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames);

}  // namespace kelvano::py
