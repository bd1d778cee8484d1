// The targets of the vector layer, which of them this CPU runs, and the one this process uses.
#pragma once

#include "platform/compiler.h"

namespace kelvano {

// Every target's name, on every architecture; a target not built for this one is never supported.
enum class Isa { baseline, avx2, avx512, neon };
inline constexpr Isa kIsas[] = {Isa::baseline, Isa::avx2, Isa::avx512, Isa::neon};
inline constexpr int kIsaCount = 4;

// X(target, arg) for each target built for this architecture, the generic one (baseline) first;
// platform/foreach_target.h instantiates the same ones.
#if KELVANO_ARCH_X86_64
#define KELVANO_FOR_EACH_TARGET(X, arg) X(baseline, arg) X(avx2, arg) X(avx512, arg)
#elif KELVANO_ARCH_AARCH64
#define KELVANO_FOR_EACH_TARGET(X, arg) X(baseline, arg) X(neon, arg)
#else
#define KELVANO_FOR_EACH_TARGET(X, arg) X(baseline, arg)
#endif

// The name of `isa`, as KELVANO_SIMD takes it.
const char* isa_name(Isa isa) noexcept;

// Whether code for `isa` is built here and may run on this CPU and operating system.
bool cpu_supports(Isa isa) noexcept;

// The best target this CPU runs: on x86-64 AVX-512 (F, BW, DQ and VL), else AVX2 with FMA, else
// the generic target; on aarch64 NEON. Decided on the first call.
Isa best_isa() noexcept;

// The target of this process: the one the environment variable KELVANO_SIMD names (baseline,
// avx2, avx512 or neon), or best_isa() when it is unset or empty. Raises a Failure on every call
// when KELVANO_SIMD names no target, or one that is not built here or that this CPU cannot run.
Isa chosen_isa();

}  // namespace kelvano
