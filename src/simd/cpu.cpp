/*
 * Works out which vector targets this CPU can run, and which one the process uses. Tables built
 * from the rows of targets.h hold each target's name and whether it is compiled for this
 * architecture. has_features runs a row's own feature test. best_isa and cpu_supports work out
 * their answers on the first call and keep them in function-local statics. chosen_isa reads
 * KELVANO_SIMD once and keeps the result, but raises any failure again on every call.
 */
#include "simd/cpu.h"

#include <cstdlib>
#include <string>

#include "core/failure.h"

namespace kelvano {

namespace {

#define KELVANO_NAME_(name, ...) #name,
// A row counts as built when its architecture macro is nonzero; kBuilt is indexed by enumerator
// value, as kNames is.
#define KELVANO_BUILT_(name, Type, ARCH, ...) KELVANO_ARCH_##ARCH != 0,
constexpr const char* kNames[] = {KELVANO_EACH_ROW(KELVANO_NAME_)};
constexpr bool kBuilt[] = {KELVANO_EACH_ROW(KELVANO_BUILT_)};
#undef KELVANO_NAME_
#undef KELVANO_BUILT_

constexpr bool built(Isa isa) { return kBuilt[static_cast<int>(isa)]; }

// Whether this CPU has the features of a target built here.
bool has_features(Isa isa) noexcept {
  KELVANO_CPU_INIT();
  switch (isa) {
#define KELVANO_PROBE_(name, Type, ARCH, FEATURES, ...) \
  KELVANO_ON_##ARCH(case Isa::name: return KELVANO_CPU_HAS_##ARCH(FEATURES);)
    KELVANO_EACH_ROW(KELVANO_PROBE_)
#undef KELVANO_PROBE_
    default:
      return false;
  }
}

Isa probe_isa() noexcept {
  Isa best = Isa::baseline;
  for (Isa isa : kIsas) {
    // Later rows overwrite earlier ones, so the last built row whose features this CPU has wins.
    if (built(isa) && has_features(isa)) best = isa;
  }
  return best;
}

// "baseline, avx2, avx512 and neon".
std::string all_names() {
  std::string names;
  for (int i = 0; i < kIsaCount; ++i) {
    // With three names a, b, c: i=1 adds ", " and i=2, the last, adds " and ".
    if (i > 0) names += i + 1 == kIsaCount ? " and " : ", ";
    names += kNames[i];
  }
  return names;
}

// The outcome of KELVANO_SIMD: a target, or the message of the failure it causes.
struct Choice {
  Isa isa;
  std::string error;
};

Choice choose() {
  const char* text = std::getenv("KELVANO_SIMD");
  // Unset and empty both fall back to best_isa().
  if (text == nullptr || *text == '\0') return {best_isa(), {}};
  const std::string name(text), prefix = "KELVANO_SIMD=" + name + ": ";
  for (Isa isa : kIsas) {
    if (name != isa_name(isa)) continue;
    if (!built(isa)) return {isa, prefix + "the " + name + " target is not built for this architecture"};
    if (!cpu_supports(isa)) return {isa, prefix + "this CPU cannot run the " + name + " target"};
    return {isa, {}};
  }
  // An unknown name still gives baseline, so the error check in chosen_isa decides the outcome.
  return {Isa::baseline, prefix + "no such target; the targets are " + all_names()};
}

}  // namespace

const char* isa_name(Isa isa) noexcept { return kNames[static_cast<int>(isa)]; }

Isa best_isa() noexcept {
  static const Isa isa = probe_isa();
  return isa;
}

bool cpu_supports(Isa isa) noexcept {
  static const struct Supported {
    bool of[kIsaCount];
  } supported = [] {
    Supported s{};
    for (Isa isa : kIsas) s.of[static_cast<int>(isa)] = built(isa) && has_features(isa);
    return s;
  }();
  return supported.of[static_cast<int>(isa)];
}

Isa chosen_isa() {
  static const Choice choice = choose();
  // Only the outcome is cached, not the throw, so every call fails again.
  if (!choice.error.empty()) fail(choice.error);
  return choice.isa;
}

}  // namespace kelvano
