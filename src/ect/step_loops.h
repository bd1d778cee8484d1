// The inner loops of every smoothed kernel, on the vector layer: what a kernel hands them (plain
// pointers and extents, laid out as each loop needs) and the per-target entry points.
//
// Every loop evaluates, per element, the smoothed step s = 1 / (exp(-(t - h) * scale) + 1) with
// the same float32 operations in the same order, and adds the terms of each output cell in an
// order fixed by the nodes alone (or, for a gradient, its thresholds in ascending order). Which
// elements share a vector, and which directions share a call, does not change the bits of any
// cell.
//
// Two kinds of element are special, and the loops know them by the exponent
// x = (t - h) * (-scale), which is monotonic in t and in h (so that the least and greatest
// thresholds of a range decide for all of it):
//  - saturated: x <= -17 gives s = 1 exactly and x >= 89 gives s = 0 exactly. The forward loop
//    skips the exponentials of blocks of thresholds that saturate entirely.
//  - tiny: where e + 1 >= 2^126 (x in about (87.3, 88.8)), s is a subnormal float, and so are the
//    products the backward loops build on it. Intel cores take a microcode assist of about 130
//    cycles for a multiplication or division that produces or consumes a subnormal, for the whole
//    vector; ranges that may hold such elements go through careful variants that compute them in
//    double precision, rounded once to the same float32 result, without an assist.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "simd/cpu.h"
#include "core/ndarray.h"

namespace kelvano {

// What a node adds to the transform for its step s: s itself, or the bump (1 - s) * s.
enum class StepTerm { step, bump };
// What a node adds to its gradient per threshold, times the upstream gradient: the slope of the
// step ((1 - s) * s) * -scale, or the slope of the bump that times (1 - (s + s)).
enum class SlopeTerm { step, bump };

// Thresholds are grouped in blocks of this many for the saturation test of the forward loop.
inline constexpr std::size_t kThresholdBlock = 16;

// The forward loop takes the nodes of a slot this many at a time, so that their rows of heights
// and their terms stay in the first-level cache while every direction and block of thresholds
// passes. The chunks fix the order of the sums' additions (see NodeSteps), and so their bits.
inline constexpr std::size_t kNodeChunk = 128;

// The least and greatest thresholds, of all and of every block (NaN where a NaN is among them,
// which makes every test against them fail, so that nothing is skipped).
struct ThresholdBounds {
  const float* block_min;
  const float* block_max;
  float min, max;
};

// Forward: for i = 0 .. nodes - 1, for every direction j and threshold k,
//   sums[slot[i]][j][k] += term(step(lin[k], nh[i][j])),
// sums being blocks of dirs x thresholds doubles, rows of thresholds doubles contiguous. Each
// float32 term is added in double: a float32 running sum over 10^4 nodes drifts by hundreds of
// its ulp, and the edge and face transforms, whose three sums cancel, would keep that drift.
// The caller rounds each cell to float32 once. The nodes of a slot are taken in chunks of
// kNodeChunk (in `order`); within a chunk a cell receives first the terms that are neither 0, 1
// nor subnormal, in node order, then the count of 1s, then the subnormal terms in node order.
//
// Weighted (weights not null; steps only): node i's term in direction j is its step times
// w = weights[i * weight_node + j * weight_dir], multiplied in double, and a node adds nothing
// where its weight is 0; the 1s of a chunk are then the sum of their weights in node order. The
// nets of the image transforms (one weight per node, weight_dir = 0) and of complexes (one per
// node and direction) enter so.
struct NodeSteps {
  const float* nh;  // nh[i][j] at nh[i * nh_row + j]
  std::ptrdiff_t nh_row;
  const std::int64_t* slot;
  // The nodes in the order the loop takes them, ascending within each slot, or nullptr for
  // 0 .. nodes - 1. Any such order gives the same bits; one that groups the slots' nodes (see
  // group_by_slot) lets the loop keep a slot's sums in registers over many nodes.
  const std::size_t* order;
  const float* lin;
  ThresholdBounds bounds;
  double* sums;
  std::size_t nodes, thresholds, dirs;
  float scale;
  StepTerm term;
  const double* weights = nullptr;
  std::ptrdiff_t weight_node = 0, weight_dir = 0;
};

// Backward, node by node: grad[i][j] = sum over k ascending, from +0, of
//   slope(step(lin[k], nh[i][j])) * g[slot[i]][k][j],
// with g[b][k][j] at grad_output[b * g_block + k * g_row + j] and grad dense (nodes x dirs).
// With `values` (not null, dense like grad; steps only), the same pass also sums the steps
// themselves, values[i][j] = sum over k ascending, from +0, of step(lin[k], nh[i][j]) *
// g[slot[i]][k][j]: the gradient of a weighted transform with respect to the node's weight.
struct NodeSlopes {
  const float* nh;
  std::ptrdiff_t nh_row;
  const std::int64_t* slot;
  const float* lin;
  ThresholdBounds bounds;
  const float* grad_output;
  std::ptrdiff_t g_block, g_row;
  float* grad;
  std::size_t nodes, thresholds, dirs;
  float scale;
  SlopeTerm term;
  float* values = nullptr;
};

// The loops of one target of the vector layer.
struct StepLoops {
  void (*node_steps)(const NodeSteps&);
  void (*node_slopes)(const NodeSlopes&);
};

// The loops of the process's target (chosen_isa(), on the first call), and those of a given
// target, for the checks that compare them (a Failure if this CPU cannot run it).
const StepLoops& step_loops();
const StepLoops& step_loops(Isa isa);

// The order of NodeSteps: the nodes 0 .. nodes - 1 grouped by slot (slot values are at least 0),
// ascending within each slot; empty when the slots never decrease (the order is then 0, 1, ...).
// Each slot has sums of its own, so taking the slots in another order changes no bits, and a
// slot's nodes taken together keep its sums in registers.
std::vector<std::size_t> group_by_slot(const std::int64_t* slot, std::size_t nodes);

// The bounds of a threshold grid, owning their per-block arrays.
class OwnedThresholdBounds {
 public:
  explicit OwnedThresholdBounds(const NdArray<float>& lin);
  ThresholdBounds get() const { return {block_min_.data(), block_max_.data(), min_, max_}; }

 private:
  std::vector<float> block_min_, block_max_;
  float min_, max_;
};

}  // namespace kelvano
