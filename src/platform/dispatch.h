// One dispatch mechanism for every kernel family: a family's entry (a function pointer, or a
// table of them) is defined once per target in the namespace kelvano::simd::<target> by its body
// (see foreach_target.h); KELVANO_PER_TARGET gathers them, and the family keeps the one of
// chosen_isa() in a static, decided on its first call:
//
//   constexpr auto kMultiply = KELVANO_PER_TARGET(multiply_entry);
//   static const Multiply multiply = kMultiply.of(chosen_isa());
#pragma once

#include <string>
#include <type_traits>

#include "platform/cpu.h"
#include "platform/failure.h"

namespace kelvano {

template <class Entry>
struct PerTarget {
  Entry entries[kIsaCount]{};

  // The entry of `isa`; raises a Failure if this CPU cannot run it (or it is not built here).
  const Entry& of(Isa isa) const {
    if (!cpu_supports(isa)) fail(std::string("this CPU cannot run the ") + isa_name(isa) + " code");
    return entries[static_cast<int>(isa)];
  }
};

}  // namespace kelvano

#define KELVANO_PER_TARGET_ENTRY_(target, name) \
  entries.entries[static_cast<int>(::kelvano::Isa::target)] = ::kelvano::simd::target::name;

// The PerTarget of the entries named `name` of every target built here.
#define KELVANO_PER_TARGET(name)                                                        \
  ([] {                                                                                 \
    ::kelvano::PerTarget<std::remove_cvref_t<decltype(::kelvano::simd::baseline::name)>> entries; \
    KELVANO_FOR_EACH_TARGET(KELVANO_PER_TARGET_ENTRY_, name)                             \
    return entries;                                                                     \
  }())
