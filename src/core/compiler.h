// Every construct of GCC and Clang that standard C++ lacks, so that a port to another compiler has
// one file to touch: inlining and aliasing attributes, vector types, builtins, and the pragmas that
// give a region of code an instruction set. Both compilers understand all of it alike, except for
// the target pragmas. ([[gnu::cold]] and [[gnu::noinline]] elsewhere are standard syntax, which
// other compilers ignore.)
#pragma once

#if !defined(__GNUC__)
#error "kelvano needs GCC (12 or newer) or Clang (16 or newer)"
#endif

// The architecture, as 0 or 1 (ANY: every architecture).
#define KELVANO_ARCH_ANY 1
#if defined(__x86_64__)
#define KELVANO_ARCH_X86_64 1
#else
#define KELVANO_ARCH_X86_64 0
#endif
#if defined(__aarch64__)
#define KELVANO_ARCH_AARCH64 1
#else
#define KELVANO_ARCH_AARCH64 0
#endif

// The CPU's features on x86-64: KELVANO_CPU_INIT() once, then KELVANO_CPU_SUPPORTS("avx2") etc.
#if KELVANO_ARCH_X86_64
#define KELVANO_CPU_INIT() __builtin_cpu_init()
#define KELVANO_CPU_SUPPORTS(feature) __builtin_cpu_supports(feature)
#else
#define KELVANO_CPU_INIT()
#endif

// A function that must be inlined into its caller: the vector layer's wrappers of single
// instructions, which would cost more as calls than they do.
#define KELVANO_INLINE inline __attribute__((always_inline))

// A type through which memory of any other type may be read and written.
#define KELVANO_MAY_ALIAS __attribute__((may_alias))

// A vector of `bytes` bytes of T with element-wise operators (+, <, [] ...), which the compiler
// lowers to whatever vector instructions the code's target has.
#define KELVANO_VECTOR(T, bytes) T __attribute__((vector_size(bytes)))

// Converts a vector element by element to a vector of another element type and as many elements.
#define KELVANO_CONVERT_VECTOR(v, T) __builtin_convertvector(v, T)

// A vector of the elements of a and b (concatenated) at the constant positions that follow.
#define KELVANO_SHUFFLE_VECTOR(a, b, ...) __builtin_shufflevector(a, b, __VA_ARGS__)

// Fetches the cache line at p ahead of a read.
#define KELVANO_PREFETCH(p) __builtin_prefetch(p, 0, 3)

// a * b into *out; true if the product does not fit.
#define KELVANO_MUL_OVERFLOW(a, b, out) __builtin_mul_overflow(a, b, out)

// A type whose objects cross from the common library into a module (exceptions): its type
// information keeps default visibility, so that the module refers to the library's one copy.
// libc++ matches a catch clause by the address of that information, not by name as libstdc++
// does, and a hidden copy in each module would never match.
#define KELVANO_SHARED_TYPE __attribute__((visibility("default")))

// Whether the compiled code may use a fused multiply-add instruction for fmaf (rather than a call
// of the C library's software routine).
#if defined(__FMA__) || defined(__aarch64__) || defined(__FP_FAST_FMAF)
#define KELVANO_HAS_FAST_FMAF 1
#else
#define KELVANO_HAS_FAST_FMAF 0
#endif

#define KELVANO_PRAGMA(text) _Pragma(#text)

// Gives every function defined up to the matching KELVANO_POP_TARGET the instruction sets named
// in `features` (a string such as "avx2,fma"), whatever the flags of the file; the code before
// and after, the standard library's included, keeps the file's own. Lambdas defined in the region
// are covered too.
#if defined(__clang__)
#define KELVANO_PUSH_TARGET(features) \
  KELVANO_PRAGMA(clang attribute push(__attribute__((target(features))), apply_to = function))
#define KELVANO_POP_TARGET KELVANO_PRAGMA(clang attribute pop)
#else
#define KELVANO_PUSH_TARGET(features) KELVANO_PRAGMA(GCC push_options) KELVANO_PRAGMA(GCC target(features))
#define KELVANO_POP_TARGET KELVANO_PRAGMA(GCC pop_options)
#endif

// GCC 12 warns about the deliberately undefined vectors inside its own AVX-512 intrinsics.
#if defined(__clang__)
#define KELVANO_QUIET_INTRINSICS_BEGIN
#define KELVANO_QUIET_INTRINSICS_END
#else
#define KELVANO_QUIET_INTRINSICS_BEGIN \
  KELVANO_PRAGMA(GCC diagnostic push) KELVANO_PRAGMA(GCC diagnostic ignored "-Wmaybe-uninitialized")
#define KELVANO_QUIET_INTRINSICS_END KELVANO_PRAGMA(GCC diagnostic pop)
#endif
