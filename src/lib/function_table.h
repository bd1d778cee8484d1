// What a module's function table is made of: signatures, one noexcept entry function per Python
// function, and the method definitions the interpreter reads.
#pragma once

#include <algorithm>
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

// The default None, in a signature's list of defaults.
struct NoneDefault {};
inline constexpr NoneDefault kNone{};

// The default of one parameter, by name: {"scale", 50.0f} or {"batch", kNone}.
struct DefaultOf {
  const char* param;
  Default value;

  constexpr DefaultOf(const char* p, float number) : param(p), value{Default::Kind::number, number} {}
  constexpr DefaultOf(const char* p, NoneDefault) : param(p), value{Default::Kind::none} {}
};

// A function's signature: its parameters and the defaults of its optional ones, which must be
// the trailing parameters. A default for a name the list lacks, or a required parameter after
// an optional one, does not compile.
constexpr Signature signature(const char* name, const Parameters& params,
                              std::initializer_list<DefaultOf> defaults = {}) {
  Signature sig{name, params.names, {}, params.count, params.count};
  for (const DefaultOf& d : defaults) {
    int p = 0;
    while (p < sig.n_params && std::string_view(sig.params[p]) != d.param) ++p;
    if (p == sig.n_params) throw "a default for a parameter the signature lacks";
    sig.defaults[p] = d.value;
    sig.n_required = std::min(sig.n_required, p);
  }
  for (int p = sig.n_required; p < sig.n_params; ++p) {
    if (sig.defaults[p].kind == Default::Kind::required) throw "a required parameter after an optional one";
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
