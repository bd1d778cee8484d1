#include "platform/cpu.h"

namespace kelvano {

namespace {

// GCC's feature probe also checks that the operating system saves the wider registers. BMI2 is
// required too because the files of both targets are compiled with it.
Isa probe_isa() noexcept {
  __builtin_cpu_init();
  const bool avx2 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") &&
                    __builtin_cpu_supports("bmi2");
  if (avx2 && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl")) {
    return Isa::avx512;
  }
  return avx2 ? Isa::avx2 : Isa::baseline;
}

}  // namespace

Isa cpu_isa() noexcept {
  static const Isa isa = probe_isa();
  return isa;
}

bool cpu_supports(Isa isa) noexcept { return static_cast<int>(isa) <= static_cast<int>(cpu_isa()); }

const char* isa_name(Isa isa) noexcept {
  switch (isa) {
    case Isa::avx512:
      return "avx512";
    case Isa::avx2:
      return "avx2";
    default:
      return "baseline";
  }
}

}  // namespace kelvano
