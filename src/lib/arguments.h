// One call's parsed arguments, converted by parameter name with the name in every error. The
// names are looked up in the function's signature while compiling: a body cannot read a slot
// its signature does not name.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string_view>

#include "lib/convert.h"
#include "lib/parser.h"

namespace kelvano::py {

// A parameter name as a template argument, so that its slot is found at compile time.
template <std::size_t N>
struct ParamName {
  char text[N];
  consteval ParamName(const char (&name)[N]) { std::copy_n(name, N, text); }
  consteval std::string_view view() const { return {text, N - 1}; }
};

// The parameter "grad_output" is written "grad_output"_arg.
template <ParamName Name>
struct Param {};

template <ParamName Name>
consteval Param<Name> operator""_arg() {
  return {};
}

template <const Signature& Sig>
class Arguments {
 public:
  explicit Arguments(const Slots& slots) : slots_(slots) {}

  template <ParamName Name>
  ArrayArg<float> f32_array(Param<Name>, int ndim) const {
    return to_f32_array(slots_[slot<Name>], Sig.params[slot<Name>], ndim, Sig.detailed_errors);
  }
  template <ParamName Name>
  ArrayArg<std::int64_t> i64_array(Param<Name>, int ndim) const {
    return to_i64_array(slots_[slot<Name>], Sig.params[slot<Name>], ndim, Sig.detailed_errors);
  }
  template <ParamName Name>
  ArrayArg<double> f64_array(Param<Name>, int ndim) const {
    return to_f64_array(slots_[slot<Name>], Sig.params[slot<Name>], ndim, Sig.detailed_errors);
  }
  template <ParamName Name>
  PixelArrayArg pixel_array(Param<Name>) const {
    return to_pixel_array(slots_[slot<Name>], Sig.params[slot<Name>]);
  }
  template <ParamName Name>
  std::uint64_t u64(Param<Name>) const {
    return to_u64(slots_[slot<Name>], Sig.params[slot<Name>], Sig.detailed_errors);
  }
  // A float32 parameter; one with a number as its default gives it when not given (a given None
  // still converts, and fails).
  template <ParamName Name>
  float f32(Param<Name>) const {
    if constexpr (Sig.defaults[slot<Name>].kind == Default::Kind::number) {
      if (slots_[slot<Name>] == nullptr) return Sig.defaults[slot<Name>].number;
    }
    return to_f32(slots_[slot<Name>], Sig.params[slot<Name>]);
  }
  // Whether an optional parameter was given a value other than None.
  template <ParamName Name>
  bool given(Param<Name>) const {
    return slots_[slot<Name>] != nullptr && slots_[slot<Name>] != Py_None;
  }
 private:
  template <ParamName Name>
  static constexpr int slot = Sig.slot(Name.view());

  const Slots& slots_;
};

}  // namespace kelvano::py
