// One dispatch mechanism for every kernel family: a family's entry (a function pointer, or a
// table of them) is defined once per target in the namespace kelvano::simd::<target> by its body
// (see foreach_target.h), and the family's .cpp defines its two getters with one line:
//
//   KELVANO_DEFINE_DISPATCH(Multiply, height_product, multiply_entry)
//
// which gives `const Multiply& height_product()`, the entry of chosen_isa() (decided on the
// first call), and `const Multiply& height_product(Isa)`, the entry of a given target, for the
// checks that compare targets.
#pragma once

#include <string>
#include <type_traits>

#include "core/failure.h"
#include "simd/cpu.h"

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
#define KELVANO_PER_TARGET(name)                                                                \
  ([] {                                                                                         \
    ::kelvano::PerTarget<std::remove_cvref_t<decltype(::kelvano::simd::baseline::name)>> entries; \
    KELVANO_FOR_EACH_TARGET(KELVANO_PER_TARGET_ENTRY_, name)                                    \
    return entries;                                                                             \
  }())

// The two getters of a family's entries (see the top of this file), in namespace kelvano.
#define KELVANO_DEFINE_DISPATCH(Entry, getter, entry)              \
  const Entry& getter(Isa isa) {                                   \
    static constexpr auto kTable = KELVANO_PER_TARGET(entry);      \
    return kTable.of(isa);                                         \
  }                                                                \
  const Entry& getter() {                                          \
    static const Entry& chosen = getter(chosen_isa());             \
    return chosen;                                                 \
  }
