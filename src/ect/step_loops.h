// The inner loops of every smoothed kernel, on the vector layer: what a kernel hands them (plain
// pointers and extents, laid out as each loop needs) and the per-target entry points.
//
// Every loop evaluates, per element, the smoothed step s = 1 / (exp(-(t - h) * scale) + 1) with
// the same float32 operations in the same order, and adds to each output cell its nodes in
// ascending node order (or, for a gradient, its thresholds in ascending order). Which elements
// share a vector differs between loops; the bits of every cell do not.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvano {

// What a node adds to the transform for its step s: s itself, or the bump (1 - s) * s.
enum class StepTerm { step, bump };
// What a node adds to its gradient per threshold, times the upstream gradient: the slope of the
// step ((1 - s) * s) * -scale, or the slope of the bump that times (1 - (s + s)).
enum class SlopeTerm { step, bump };

// Forward, node by node: for i = 0 .. nodes - 1, for every threshold k and direction j,
//   out[slot[i]][k][j] += term(step(lin[k], nh[i][j])),
// out being blocks of thresholds x dirs floats, rows of dirs floats contiguous.
struct NodeSteps {
  const float* nh;  // nh[i][j] at nh[i * nh_row + j]
  std::ptrdiff_t nh_row;
  const std::int64_t* slot;
  const float* lin;
  float* out;
  std::size_t nodes, thresholds, dirs;
  float scale;
  StepTerm term;
};

// Backward, node by node: grad[i][j] = sum over k ascending, from +0, of
//   slope(step(lin[k], nh[i][j])) * g[slot[i]][k][j],
// with g[b][k][j] at grad_output[b * g_block + k * g_row + j] and grad dense (nodes x dirs).
struct NodeSlopes {
  const float* nh;
  std::ptrdiff_t nh_row;
  const std::int64_t* slot;
  const float* lin;
  const float* grad_output;
  std::ptrdiff_t g_block, g_row;
  float* grad;
  std::size_t nodes, thresholds, dirs;
  float scale;
  SlopeTerm term;
};

// Forward, one direction (a parallel work item): for i ascending and every threshold k,
//   partial[slot[i]][k] += step(lin[k], h[i]),
// partial being rows of thresholds floats and h the direction's heights, contiguous.
struct DirectionSteps {
  const float* h;
  const std::int64_t* slot;
  const float* lin;
  float* partial;
  std::size_t nodes, thresholds;
  float scale;
};

// Backward, one direction: grad[i] = sum over k ascending, from +0, of
//   step_slope(step(lin[k], h[i])) * g[slot[i] * thresholds + k],
// g being the direction's upstream gradient gathered into rows of thresholds floats. Needs
// (largest slot + 1) * thresholds < 2^31.
struct DirectionSlopes {
  const float* h;
  const std::int64_t* slot;
  const float* lin;
  const float* g;
  float* grad;
  std::size_t nodes, thresholds;
  float scale;
};

// The loops of one target of the vector layer.
struct StepLoops {
  void (*node_steps)(const NodeSteps&);
  void (*node_slopes)(const NodeSlopes&);
  void (*direction_steps)(const DirectionSteps&);
  void (*direction_slopes)(const DirectionSlopes&);
};

// The loops for this CPU (chosen once), and those of each target, for the checks that compare
// them.
const StepLoops& step_loops();
extern const StepLoops step_loops_baseline;
extern const StepLoops step_loops_avx2;
extern const StepLoops step_loops_avx512;

}  // namespace kelvano
