// What a module's function table is made of: signatures, one noexcept entry function per Python
// function, and the method definitions the interpreter reads.
#pragma once

#include <array>
#include <initializer_list>
#include <span>
#include <string_view>

#include "lib/arguments.h"
#include "lib/errors.h"
#include "lib/parser.h"
#include "simd/cpu.h"

namespace kelvano::py {

// A function's parameter names, in order: a list several functions (or both modules) share is
// written once.
struct Parameters {
  std::array<const char*, kMaxParams> names{};
  int count = 0;

  constexpr Parameters(std::initializer_list<const char*> list) {
    for (const char* name : list) names[count++] = name;
  }
};

// Parameters from `n_required` on are optional: a parameter named `scale` defaults to
// `scale_default`, any other to None. Without `n_required`, a trailing `scale` is the one
// optional parameter.
constexpr Signature signature(const char* name, const Parameters& params,
                              float scale_default = 0.0f, int n_required = -1) {
  Signature sig{name, params.names, params.count, params.count, scale_default};
  if (n_required >= 0) {
    sig.n_required = n_required;
  } else if (std::string_view(sig.params[sig.n_params - 1]) == "scale") {
    sig.n_required -= 1;
  }
  return sig;
}

// The same signature whose errors name what was expected (kelvano_shapes' functions).
constexpr Signature with_detailed_errors(Signature sig) {
  sig.detailed_errors = true;
  return sig;
}

// A function's body: converts the arguments its signature names, checks them, runs one kernel
// and returns the new result.
template <const Signature& Sig>
using Body = PyObject* (*)(const Arguments<Sig>&);

// A METH_FASTCALL | METH_KEYWORDS function: parse, then run the body; every failure becomes a
// Python exception.
template <const Signature& Sig, Body<Sig> Run>
PyObject* entry(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) noexcept {
  return guarded([&] {
    // A KELVANO_SIMD that names no target this CPU runs fails every call, not only those of
    // functions that reach a vector kernel.
    chosen_isa();
    const Slots slots = parse_arguments(Sig, args, nargs, kwnames);
    return Run(Arguments<Sig>(slots));
  });
}

struct Function {
  const Signature& sig;
  FastCallWithKeywords entry;
};

// A row of a module's table: the Python function `Sig` runs `Run`, a body that reads the
// arguments of `Sig` (and of no other signature).
template <const Signature& Sig, Body<Sig> Run>
inline constexpr Function function{Sig, entry<Sig, Run>};

// The method definitions of `functions`, in order, each with its text-signature docstring
// ("name(a, b, scale=50.0)\n--\n\n": the interpreter reads the signature from it and leaves
// __doc__ as None). Made once per module; the interpreter keeps pointers into it for the life of
// the process, so it is never freed.
std::span<PyMethodDef> method_table(std::span<const Function> functions);

}  // namespace kelvano::py
