/*
 * Maps a METH_FASTCALL | METH_KEYWORDS call onto one slot per parameter of a Signature. Positional
 * arguments fill the leading slots, and keyword names are then matched byte for byte. After that,
 * every required slot must be filled. Each failure helper sets a TypeError worded like the
 * interpreter's own and throws ErrorSet.
 */
#include "lib/parser.h"

#include <cstring>
#include <string>

namespace kelvano::py {

namespace {

// Example: 2 required of 3 parameters, 4 given: "f() takes from 2 to 3 positional arguments but 4
// were given".
[[noreturn, gnu::cold]] void raise_too_many_positional(const Signature& sig, Py_ssize_t nargs) {
  const char* verb = nargs == 1 ? "was" : "were";
  if (sig.n_required == sig.n_params) {
    PyErr_Format(PyExc_TypeError, "%s() takes %d positional arguments but %zd %s given", sig.name,
                 sig.n_params, nargs, verb);
  } else {
    PyErr_Format(PyExc_TypeError, "%s() takes from %d to %d positional arguments but %zd %s given",
                 sig.name, sig.n_required, sig.n_params, nargs, verb);
  }
  throw ErrorSet{};
}

[[noreturn, gnu::cold]] void raise_multiple_values(const Signature& sig, int param) {
  PyErr_Format(PyExc_TypeError, "%s() got multiple values for argument '%s'", sig.name,
               sig.params[param]);
  throw ErrorSet{};
}

[[noreturn, gnu::cold]] void raise_unexpected_keyword(const Signature& sig, PyObject* key) {
  PyErr_Format(PyExc_TypeError, "%s() got an unexpected keyword argument '%S'", sig.name, key);
  throw ErrorSet{};
}

// "'a'", "'a' and 'b'", "'a', 'b', and 'c'".
[[noreturn, gnu::cold]] void raise_missing(const Signature& sig, const Slots& slots) {
  // There are never more than kMaxParams required parameters, so a fixed array holds their
  // indices.
  int missing[kMaxParams];
  int count = 0;
  for (int p = 0; p < sig.n_required; ++p) {
    if (slots[p] == nullptr) missing[count++] = p;
  }
  std::string names;
  for (int m = 0; m < count; ++m) {
    // Two names take " and "; three or more take commas with ", and " before the last.
    if (m > 0) names += count == 2 ? " and " : (m + 1 == count ? ", and " : ", ");
    names += std::string("'") + sig.params[missing[m]] + "'";
  }
  PyErr_Format(PyExc_TypeError, "%s() missing %d required positional %s: %s", sig.name, count,
               count == 1 ? "argument" : "arguments", names.c_str());
  throw ErrorSet{};
}

// Index of the parameter whose name equals `key` byte for byte, or -1.
int find_parameter(const Signature& sig, PyObject* key) {
  // A non-str key matches nothing and is reported as an unexpected keyword.
  if (!PyUnicode_Check(key)) return -1;
  Py_ssize_t length = 0;
  const char* text = PyUnicode_AsUTF8AndSize(key, &length);
  if (text == nullptr) {
    PyErr_Clear();  // not encodable, so it matches no parameter name
    return -1;
  }
  for (int p = 0; p < sig.n_params; ++p) {
    const char* name = sig.params[p];
    // Comparing lengths first keeps memcmp inside the shorter string and stops a prefix such as
    // "li" from matching "lin".
    if (std::strlen(name) == static_cast<std::size_t>(length) &&
        std::memcmp(name, text, static_cast<std::size_t>(length)) == 0) {
      return p;
    }
  }
  return -1;
}

}  // namespace

Slots parse_arguments(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                      PyObject* kwnames) {
  // This check runs before the copy, so the copy never writes past the slots array.
  if (nargs > sig.n_params) raise_too_many_positional(sig, nargs);
  Slots slots{};
  for (Py_ssize_t p = 0; p < nargs; ++p) slots[p] = args[p];
  if (kwnames != nullptr) {
    const Py_ssize_t n_keywords = PyTuple_Size(kwnames);
    for (Py_ssize_t k = 0; k < n_keywords; ++k) {
      // The values of keyword arguments follow the positional ones in args, hence args[nargs + k].
      PyObject* key = PyTuple_GetItem(kwnames, k);
      const int param = find_parameter(sig, key);
      if (param < 0) raise_unexpected_keyword(sig, key);
      // This catches a keyword naming a parameter already given by position, and a keyword
      // repeated in kwnames.
      if (slots[param] != nullptr) raise_multiple_values(sig, param);
      slots[param] = args[nargs + k];
    }
  }
  // Only required slots past the positional ones can be empty. The first gap found hands over to
  // raise_missing, which lists every gap.
  for (int p = static_cast<int>(nargs); p < sig.n_required; ++p) {
    if (slots[p] == nullptr) raise_missing(sig, slots);
  }
  // Optional parameters that were not given stay nullptr.
  return slots;
}

}  // namespace kelvano::py
