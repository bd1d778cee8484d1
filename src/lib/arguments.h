// One call's parsed arguments, converted slot by slot with the parameter's name in every error.
#pragma once

#include "lib/convert.h"
#include "lib/parser.h"

namespace kelvano::py {

class Arguments {
 public:
  Arguments(const Signature& sig, const Slots& slots) : sig_(sig), slots_(slots) {}

  ArrayArg<float> f32_array(int slot, int ndim) const {
    return to_f32_array(slots_[slot], sig_.params[slot], ndim, sig_.detailed_errors);
  }
  ArrayArg<std::int64_t> i64_array(int slot, int ndim) const {
    return to_i64_array(slots_[slot], sig_.params[slot], ndim, sig_.detailed_errors);
  }
  std::uint64_t u64(int slot) const {
    return to_u64(slots_[slot], sig_.params[slot], sig_.detailed_errors);
  }
  // Whether an optional parameter was given a value other than None.
  bool given(int slot) const { return slots_[slot] != nullptr && slots_[slot] != Py_None; }
  float f32(int slot) const { return to_f32(slots_[slot], sig_.params[slot]); }
  // The optional trailing `scale`: its default when not given; a given None still converts
  // (and fails).
  float scale(int slot) const {
    return slots_[slot] == nullptr ? sig_.scale_default : f32(slot);
  }

 private:
  const Signature& sig_;
  const Slots& slots_;
};

}  // namespace kelvano::py
