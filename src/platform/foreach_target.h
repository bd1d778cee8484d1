// Instantiates a kernel family's body once for every target of the vector layer built for this
// architecture (KELVANO_FOR_EACH_TARGET of cpu.h), in one file:
//
//   #define KELVANO_TARGET_BODY "ect/heights_body.h"
//   #include "platform/foreach_target.h"
//
// The body header has no include guard. After its own includes it wraps its code in
// KELVANO_TARGET_BEGIN and KELVANO_TARGET_END, which open and close the namespace
// kelvano::simd::<target> inside that target's region of instruction sets (compiler.h); there
// `Vec` is the target's vector type (simd.h). Everything outside the regions, the standard
// library first of all, is compiled for the baseline of the architecture only, so no target's
// code can be linked into another's callers. A per-target header that several bodies include
// (simd_loops.h, vecmath.h) is compiled once per target by following KELVANO_TARGET_TOGGLE,
// which flips between targets:
//
//   #if defined(MY_HEADER_H_) == defined(KELVANO_TARGET_TOGGLE)
//   #ifdef MY_HEADER_H_
//   #undef MY_HEADER_H_
//   #else
//   #define MY_HEADER_H_
//   #endif
//   ... KELVANO_TARGET_BEGIN ... KELVANO_TARGET_END
//   #endif
//
// One family per file: a second foreach_target.h would find the toggle out of step.

#include "platform/cpu.h"
#include "platform/simd.h"

#ifndef KELVANO_TARGET_BODY
#error "define KELVANO_TARGET_BODY as the header of the body to instantiate"
#endif

#define KELVANO_TARGET_BEGIN \
  namespace kelvano::simd::baseline {  \
  using Vec = Generic;
#define KELVANO_TARGET_END }
#include KELVANO_TARGET_BODY
#undef KELVANO_TARGET_BEGIN
#undef KELVANO_TARGET_END

#if KELVANO_ARCH_X86_64
#define KELVANO_TARGET_TOGGLE
#define KELVANO_TARGET_BEGIN                   \
  KELVANO_PUSH_TARGET(KELVANO_AVX2_FEATURES) \
  namespace kelvano::simd::avx2 {              \
  using Vec = Avx2;
#define KELVANO_TARGET_END } KELVANO_POP_TARGET
#include KELVANO_TARGET_BODY
#undef KELVANO_TARGET_BEGIN
#undef KELVANO_TARGET_END

#undef KELVANO_TARGET_TOGGLE
#define KELVANO_TARGET_BEGIN                     \
  KELVANO_PUSH_TARGET(KELVANO_AVX512_FEATURES) \
  namespace kelvano::simd::avx512 {              \
  using Vec = Avx512;
#define KELVANO_TARGET_END } KELVANO_POP_TARGET
#include KELVANO_TARGET_BODY
#undef KELVANO_TARGET_BEGIN
#undef KELVANO_TARGET_END
#endif

#if KELVANO_ARCH_AARCH64
#define KELVANO_TARGET_TOGGLE
#define KELVANO_TARGET_BEGIN  \
  namespace kelvano::simd::neon { \
  using Vec = Neon;
#define KELVANO_TARGET_END }
#include KELVANO_TARGET_BODY
#undef KELVANO_TARGET_BEGIN
#undef KELVANO_TARGET_END
#endif

#undef KELVANO_TARGET_BODY
