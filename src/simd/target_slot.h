// One slot of foreach_target.h (no include guard): KELVANO_TARGET_BODY compiled for the row
// KELVANO_SLOT_ROW of targets.h, when that row's target is built for this architecture.

#define KELVANO_SLOT_BUILT_(name, Type, ARCH, ...) || KELVANO_ARCH_##ARCH
#if 0 KELVANO_SLOT_ROW(KELVANO_SLOT_BUILT_)

#define KELVANO_SLOT_BEGIN_(name, Type, ARCH, FEATURES, ...) \
  KELVANO_PUSH_FEATURES_##ARCH(FEATURES) namespace kelvano::simd::name { using Vec = Type;
#define KELVANO_SLOT_END_(name, Type, ARCH, ...) } KELVANO_POP_FEATURES_##ARCH
#define KELVANO_TARGET_BEGIN KELVANO_SLOT_ROW(KELVANO_SLOT_BEGIN_)
#define KELVANO_TARGET_END KELVANO_SLOT_ROW(KELVANO_SLOT_END_)
#include KELVANO_TARGET_BODY
#undef KELVANO_TARGET_BEGIN
#undef KELVANO_TARGET_END
#undef KELVANO_SLOT_BEGIN_
#undef KELVANO_SLOT_END_

#ifdef KELVANO_TARGET_TOGGLE
#undef KELVANO_TARGET_TOGGLE
#else
#define KELVANO_TARGET_TOGGLE
#endif

#endif
#undef KELVANO_SLOT_BUILT_
#undef KELVANO_SLOT_ROW
