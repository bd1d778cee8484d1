// The targets of the vector layer (targets.h), which of them this CPU runs, and the one this
// process uses.
#pragma once

#include "simd/targets.h"

namespace kelvano {

#define KELVANO_ENUMERATOR_(name, ...) name,
#define KELVANO_ISA_(name, ...) Isa::name,
#define KELVANO_ONE_(...) +1

// Every target's name, on every architecture; a target not built for this one is never supported.
enum class Isa { KELVANO_EACH_ROW(KELVANO_ENUMERATOR_) };
inline constexpr Isa kIsas[] = {KELVANO_EACH_ROW(KELVANO_ISA_)};
inline constexpr int kIsaCount = 0 KELVANO_EACH_ROW(KELVANO_ONE_);

#undef KELVANO_ENUMERATOR_
#undef KELVANO_ISA_
#undef KELVANO_ONE_

// The name of `isa`, as KELVANO_SIMD takes it.
const char* isa_name(Isa isa) noexcept;

// Whether code for `isa` is built here and may run on this CPU and operating system.
bool cpu_supports(Isa isa) noexcept;

// The best target this CPU runs: the last row of this architecture whose features it has.
// Decided on the first call.
Isa best_isa() noexcept;

// The target of this process: the one the environment variable KELVANO_SIMD names, or
// best_isa() when it is unset or empty. Raises a Failure on every call when KELVANO_SIMD names no
// target, or one that is not built here or that this CPU cannot run.
Isa chosen_isa();

}  // namespace kelvano
