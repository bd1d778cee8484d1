// The instruction set the vector kernels run on, chosen once per process from the CPU.
#pragma once

namespace kelvano {

// Targets of the vector layer (simd.h), in increasing order of preference.
enum class Isa { baseline, avx2, avx512 };

// The best target this CPU and operating system support: AVX-512 (F, BW, DQ and VL), else AVX2
// with FMA, else the baseline that runs on any x86-64. Decided on the first call.
Isa cpu_isa() noexcept;

// Whether code for `isa` may run here (baseline always may).
bool cpu_supports(Isa isa) noexcept;

const char* isa_name(Isa isa) noexcept;

// The entry of a kernel for cpu_isa(), from its per-target instantiations; call it once and
// keep the result, e.g. `static const auto run = pick_isa(&f_baseline, &f_avx2, &f_avx512);`.
template <class Fn>
Fn pick_isa(Fn baseline, Fn avx2, Fn avx512) noexcept {
  switch (cpu_isa()) {
    case Isa::avx512:
      return avx512;
    case Isa::avx2:
      return avx2;
    default:
      return baseline;
  }
}

}  // namespace kelvano
