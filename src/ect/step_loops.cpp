#include "ect/step_loops.h"

#include <algorithm>
#include <cmath>

#include "platform/dispatch.h"

#define KELVANO_TARGET_BODY "ect/step_bodies.h"
#include "platform/foreach_target.h"

namespace kelvano {

namespace {
constexpr auto kStepLoops = KELVANO_PER_TARGET(step_loops_entry);
}  // namespace

const StepLoops& step_loops() {
  static const StepLoops& loops = kStepLoops.of(chosen_isa());
  return loops;
}

const StepLoops& step_loops(Isa isa) { return kStepLoops.of(isa); }

namespace {

// The least or greatest of two thresholds, NaN when either is.
float least(float a, float b) { return std::isnan(a) || std::isnan(b) ? NAN : std::min(a, b); }
float greatest(float a, float b) { return std::isnan(a) || std::isnan(b) ? NAN : std::max(a, b); }

}  // namespace

OwnedThresholdBounds::OwnedThresholdBounds(const NdArray<float>& lin) : min_(INFINITY), max_(-INFINITY) {
  const std::size_t n = lin.extent(0), blocks = (n + kThresholdBlock - 1) / kThresholdBlock;
  block_min_.assign(blocks, INFINITY);
  block_max_.assign(blocks, -INFINITY);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t b = k / kThresholdBlock;
    block_min_[b] = least(block_min_[b], lin(k));
    block_max_[b] = greatest(block_max_[b], lin(k));
  }
  for (std::size_t b = 0; b < blocks; ++b) {
    min_ = least(min_, block_min_[b]);
    max_ = greatest(max_, block_max_[b]);
  }
}

}  // namespace kelvano
