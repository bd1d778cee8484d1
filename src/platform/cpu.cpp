#include "platform/cpu.h"

#include <cstdlib>
#include <string>

#include "platform/failure.h"

namespace kelvano {

namespace {

#if KELVANO_ARCH_X86_64
// The features of simd_x86.h's target regions (KELVANO_AVX2_FEATURES and KELVANO_AVX512_FEATURES).
// The compiler's probe also checks that the operating system saves the wider registers.
Isa probe_isa() noexcept {
  KELVANO_CPU_INIT();
  const bool avx2 = KELVANO_CPU_SUPPORTS("avx2") && KELVANO_CPU_SUPPORTS("fma") &&
                    KELVANO_CPU_SUPPORTS("bmi2");
  if (avx2 && KELVANO_CPU_SUPPORTS("avx512f") && KELVANO_CPU_SUPPORTS("avx512bw") &&
      KELVANO_CPU_SUPPORTS("avx512dq") && KELVANO_CPU_SUPPORTS("avx512vl")) {
    return Isa::avx512;
  }
  return avx2 ? Isa::avx2 : Isa::baseline;
}
#elif KELVANO_ARCH_AARCH64
// Advanced SIMD is part of every aarch64 CPU.
Isa probe_isa() noexcept { return Isa::neon; }
#else
Isa probe_isa() noexcept { return Isa::baseline; }
#endif

// Which targets are built for this architecture.
constexpr bool built(Isa isa) {
#define KELVANO_IS_TARGET_(target, isa) || isa == Isa::target
  return false KELVANO_FOR_EACH_TARGET(KELVANO_IS_TARGET_, isa);
#undef KELVANO_IS_TARGET_
}

// The outcome of KELVANO_SIMD: a target, or the message of the failure it causes.
struct Choice {
  Isa isa;
  std::string error;
};

Choice choose() {
  const char* text = std::getenv("KELVANO_SIMD");
  if (text == nullptr || *text == '\0') return {best_isa(), {}};
  const std::string name(text), prefix = "KELVANO_SIMD=" + name + ": ";
  for (Isa isa : kIsas) {
    if (name != isa_name(isa)) continue;
    if (!built(isa)) return {isa, prefix + "the " + name + " target is not built for this architecture"};
    if (!cpu_supports(isa)) return {isa, prefix + "this CPU cannot run the " + name + " target"};
    return {isa, {}};
  }
  return {Isa::baseline, prefix + "no such target; the targets are baseline, avx2, avx512 and neon"};
}

}  // namespace

const char* isa_name(Isa isa) noexcept {
  switch (isa) {
    case Isa::avx512:
      return "avx512";
    case Isa::avx2:
      return "avx2";
    case Isa::neon:
      return "neon";
    default:
      return "baseline";
  }
}

Isa best_isa() noexcept {
  static const Isa isa = probe_isa();
  return isa;
}

// The targets of one architecture are ordered by preference, so every one up to the best runs.
bool cpu_supports(Isa isa) noexcept {
  return built(isa) && static_cast<int>(isa) <= static_cast<int>(best_isa());
}

Isa chosen_isa() {
  static const Choice choice = choose();
  if (!choice.error.empty()) fail(choice.error);
  return choice.isa;
}

}  // namespace kelvano
