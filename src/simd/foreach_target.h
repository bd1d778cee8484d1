// Instantiates a kernel family's body once for every target of the vector layer built for this
// architecture (the rows of targets.h), in one file:
//
//   #define KELVANO_TARGET_BODY "ect/heights_body.h"
//   #include "simd/foreach_target.h"
//
// The body header has no include guard. After its own includes it wraps its code in
// KELVANO_TARGET_BEGIN and KELVANO_TARGET_END, which open and close the namespace
// kelvano::simd::<target> inside that target's region of instruction sets (compiler.h); there
// `Vec` is the target's vector type (simd.h). Everything outside the regions, the standard
// library first of all, is compiled for the baseline of the architecture only, so no target's
// code can be linked into another's callers. A per-target header that several bodies include
// (simd_loops.h, vecmath.h) is compiled once per target by following KELVANO_TARGET_TOGGLE,
// which flips after every target:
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
//
// Each slot below only selects a row of targets.h; target_slot.h does the rest.

#include "simd/cpu.h"
#include "simd/simd.h"

#ifndef KELVANO_TARGET_BODY
#error "define KELVANO_TARGET_BODY as the header of the body to instantiate"
#endif

#define KELVANO_SLOT_ROW KELVANO_TARGET_0
#include "simd/target_slot.h"
#define KELVANO_SLOT_ROW KELVANO_TARGET_1
#include "simd/target_slot.h"
#define KELVANO_SLOT_ROW KELVANO_TARGET_2
#include "simd/target_slot.h"
#define KELVANO_SLOT_ROW KELVANO_TARGET_3
#include "simd/target_slot.h"
#define KELVANO_SLOT_ROW KELVANO_TARGET_4
#include "simd/target_slot.h"
#define KELVANO_SLOT_ROW KELVANO_TARGET_5
#include "simd/target_slot.h"
#define KELVANO_SLOT_ROW KELVANO_TARGET_6
#include "simd/target_slot.h"
#define KELVANO_SLOT_ROW KELVANO_TARGET_7
#include "simd/target_slot.h"

#undef KELVANO_TARGET_BODY
