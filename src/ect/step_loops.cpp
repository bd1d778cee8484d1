/*
 * Builds the per-target step loops from one shared body and defines the dispatch that returns a
 * target's StepLoops. group_by_slot gives the node order that NodeSteps takes, and
 * OwnedThresholdBounds precomputes the block and overall threshold bounds that both loops test
 * saturation against.
 */
#include "ect/step_loops.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "simd/dispatch.h"
#include "core/integers.h"

#define KELVANO_TARGET_BODY "ect/step_loops_body.h"
#include "simd/foreach_target.h"

namespace kelvano {

KELVANO_DEFINE_DISPATCH(StepLoops, step_loops, step_loops_entry)

namespace {

// The least or greatest of two thresholds, NaN when either is.
float least(float a, float b) { return std::isnan(a) || std::isnan(b) ? NAN : std::min(a, b); }
float greatest(float a, float b) { return std::isnan(a) || std::isnan(b) ? NAN : std::max(a, b); }

}  // namespace

std::vector<std::size_t> group_by_slot(const std::int64_t* slot, std::size_t nodes) {
  // Sorted slots, including zero nodes, return the empty order, so max_element below never sees an
  // empty range.
  if (std::is_sorted(slot, slot + nodes)) return {};
  std::vector<std::size_t> order(nodes);
  const auto most = static_cast<std::uint64_t>(*std::max_element(slot, slot + nodes));
  // The stable sort keeps each slot's nodes ascending, as the counting sort below does.
  if (most >= nodes) {  // few nodes over many slots: sorting costs less than counting
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) { return slot[a] < slot[b]; });
    return order;
  }
  std::vector<std::size_t> start(most + 2, 0);  // counting sort: start[s + 1] counts slot s first
  for (std::size_t i = 0; i < nodes; ++i) ++start[static_cast<std::size_t>(slot[i]) + 1];
  std::partial_sum(start.begin(), start.end(), start.begin());
  // Example: slots {2,0,2,1} give start {0,1,2,4} after the prefix sum, and order {1,3,0,2}.
  for (std::size_t i = 0; i < nodes; ++i) order[start[static_cast<std::size_t>(slot[i])]++] = i;
  return order;
}

OwnedThresholdBounds::OwnedThresholdBounds(const NdArray<float>& lin) : min_(INFINITY), max_(-INFINITY) {
  const std::size_t n = lin.extent(0), blocks = ceil_div(n, kThresholdBlock);
  block_min_.assign(blocks, INFINITY);
  block_max_.assign(blocks, -INFINITY);
  for (std::size_t k = 0; k < n; ++k) {
    const std::size_t b = k / kThresholdBlock;
    // A NaN threshold makes its block's bounds and the overall bounds NaN. Example: 20 thresholds
    // make two blocks, the second holding four.
    block_min_[b] = least(block_min_[b], lin(k));
    block_max_[b] = greatest(block_max_[b], lin(k));
  }
  for (std::size_t b = 0; b < blocks; ++b) {
    min_ = least(min_, block_min_[b]);
    max_ = greatest(max_, block_max_[b]);
  }
}

}  // namespace kelvano
