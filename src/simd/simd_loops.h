// Loops over the vector layer, compiled once per target (see foreach_target.h).
#if defined(KELVANO_SIMD_LOOPS_H_) == defined(KELVANO_TARGET_TOGGLE)
#ifdef KELVANO_SIMD_LOOPS_H_
#undef KELVANO_SIMD_LOOPS_H_
#else
#define KELVANO_SIMD_LOOPS_H_
#endif

#include <cstddef>

#include "simd/simd.h"

KELVANO_TARGET_BEGIN

// Runs body(j, Full{}) for each whole vector of n elements and then, if elements are left,
// body(j, S::part(n - j)) once: one body serves both, so the tail cannot drift from the rest.
template <class S, class Body>
KELVANO_INLINE void for_each_block(std::size_t n, Body&& body) {
  std::size_t j = 0;
  for (; j + S::lanes <= n; j += S::lanes) body(j, Full{});
  if (j < n) body(j, S::part(n - j));
}

KELVANO_TARGET_END

#endif
