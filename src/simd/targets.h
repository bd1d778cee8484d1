// The targets of the vector layer, one row each. Everything else about a target follows from its
// row: Isa::<name> and the number of targets (cpu.h); its name for KELVANO_SIMD and in messages,
// whether it is built for this architecture and whether this CPU runs it (cpu.cpp); the region of
// instruction sets its code is compiled in and its instantiation of every kernel family
// (foreach_target.h); its entry in every dispatch table (dispatch.h). Adding a target is one row
// here, in the next free slot, plus its vector type (simd.h states what the type provides).
//
// Row k is KELVANO_TARGET_k(R, ...), which expands R(name, Type, ARCH, FEATURES, ...):
//   name      the target's one name: the namespace kelvano::simd::<name>, Isa::<name>, and the
//             value of KELVANO_SIMD that forces it
//   Type      its vector type, kelvano::simd::<Type>
//   ARCH      the architecture it is built for: ANY, X86_64 or AARCH64 (compiler.h)
//   FEATURES  a list: FEATURES(F) applies F to every instruction-set feature beyond the
//             architecture's baseline that the target's code uses, which a CPU must have to run
//             it (named as GCC and Clang name them)
// Rows of one architecture are in order of preference (a later row wins when the CPU runs it),
// the portable baseline first. Slots without a target are empty.
#pragma once

#include "core/compiler.h"

#define KELVANO_TARGET_0(R, ...) R(baseline, Baseline, ANY, KELVANO_NO_FEATURES, __VA_ARGS__)
#define KELVANO_TARGET_1(R, ...) R(avx2, Avx2, X86_64, KELVANO_AVX2_FEATURES, __VA_ARGS__)
#define KELVANO_TARGET_2(R, ...) R(avx512, Avx512, X86_64, KELVANO_AVX512_FEATURES, __VA_ARGS__)
#define KELVANO_TARGET_3(R, ...) R(neon, Neon, AARCH64, KELVANO_NO_FEATURES, __VA_ARGS__)
#define KELVANO_TARGET_4(R, ...)
#define KELVANO_TARGET_5(R, ...)
#define KELVANO_TARGET_6(R, ...)
#define KELVANO_TARGET_7(R, ...)

#define KELVANO_NO_FEATURES(F)
// BMI2 comes with every CPU that has AVX2 and lets the compiler use its shifts and bit fields.
#define KELVANO_AVX2_FEATURES(F) F(avx2) F(fma) F(bmi2)
#define KELVANO_AVX512_FEATURES(F) F(avx512f) F(avx512dq) F(avx512bw) F(avx512vl) KELVANO_AVX2_FEATURES(F)

// R(name, Type, ARCH, FEATURES, ...) for every row, built here or not, in slot order.
#define KELVANO_EACH_ROW(R, ...)                                                                \
  KELVANO_TARGET_0(R, __VA_ARGS__) KELVANO_TARGET_1(R, __VA_ARGS__) KELVANO_TARGET_2(R, __VA_ARGS__) \
  KELVANO_TARGET_3(R, __VA_ARGS__) KELVANO_TARGET_4(R, __VA_ARGS__) KELVANO_TARGET_5(R, __VA_ARGS__) \
  KELVANO_TARGET_6(R, __VA_ARGS__) KELVANO_TARGET_7(R, __VA_ARGS__)

// Its arguments on the architecture of this build (KELVANO_ON_ANY: always), else nothing.
#define KELVANO_ON_ANY(...) __VA_ARGS__
#if KELVANO_ARCH_X86_64
#define KELVANO_ON_X86_64(...) __VA_ARGS__
#else
#define KELVANO_ON_X86_64(...)
#endif
#if KELVANO_ARCH_AARCH64
#define KELVANO_ON_AARCH64(...) __VA_ARGS__
#else
#define KELVANO_ON_AARCH64(...)
#endif

// X(name, arg) for every target built for this architecture, in slot order.
#define KELVANO_FOR_EACH_TARGET(X, arg) KELVANO_EACH_ROW(KELVANO_BUILT_ROW_, X, arg)
#define KELVANO_BUILT_ROW_(name, Type, ARCH, FEATURES, X, arg) KELVANO_ON_##ARCH(X(name, arg))

// The region of instruction sets of a target's code (compiler.h's target regions), by
// architecture. x86-64 names the features in one string; every x86-64 CPU has SSE2, which leads
// the string so that each feature can follow a comma. NEON is part of every aarch64 CPU, and the
// portable baseline needs nothing beyond its architecture.
#define KELVANO_PUSH_FEATURES_ANY(FEATURES)
#define KELVANO_POP_FEATURES_ANY
#define KELVANO_PUSH_FEATURES_AARCH64(FEATURES)
#define KELVANO_POP_FEATURES_AARCH64
#define KELVANO_PUSH_FEATURES_X86_64(FEATURES) KELVANO_PUSH_TARGET("sse2" FEATURES(KELVANO_COMMA_FEATURE_))
#define KELVANO_POP_FEATURES_X86_64 KELVANO_POP_TARGET
#define KELVANO_COMMA_FEATURE_(feature) "," #feature

// Whether this CPU (and its operating system, which must save the wider registers) has every
// feature of a row's list, by architecture; x86-64 asks the compiler's probe after
// KELVANO_CPU_INIT().
#define KELVANO_CPU_HAS_ANY(FEATURES) true
#define KELVANO_CPU_HAS_AARCH64(FEATURES) true
#define KELVANO_CPU_HAS_X86_64(FEATURES) (true FEATURES(KELVANO_AND_CPU_SUPPORTS_))
#define KELVANO_AND_CPU_SUPPORTS_(feature) && KELVANO_CPU_SUPPORTS(#feature)
