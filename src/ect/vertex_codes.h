// Where the vertices of an image's grid enter the thresholds, direction by direction: the heights
// of a row of vertices (the fma chain of node_heights) and the index of the first threshold at or
// above each, written as an offset into per-direction histograms. One routine per target
// (vertex_codes_body.h), every target giving the same offsets.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ect/exact.h"
#include "simd/cpu.h"

namespace kelvano {

// The threshold index of a height, exact for any non-decreasing grid of T thresholds: the number
// of thresholds below it, as ExactGrid::first_at_or_above gives for every height that is not NaN.
//
// Most grids are close to evenly spaced, and then one lookup suffices: the bucket
// b(h) = trunc(clamp((h - lin[0]) * scale + 0.5, 0, T)) is a non-decreasing function of h (each
// float32 operation is), and when every threshold k lies in bucket k ("regular"), the thresholds
// below bucket b(h) are below h and those above it are above h, so that the index is
// b(h) + (lin[b(h)] < h), with lin[T] read as +infinity. Other grids take ExactGrid's rule.
class ThresholdRule {
 public:
  explicit ThresholdRule(const ExactGrid& grid);

  const ExactGrid& grid() const { return grid_; }
  bool regular() const { return regular_; }
  std::size_t size() const { return grid_.size(); }
  float origin() const { return origin_; }
  float scale() const { return scale_; }
  float last_bucket() const { return last_bucket_; }
  // lin followed by +infinity (T + 1 entries), as 32-bit words for the vector lookups.
  const std::int32_t* padded() const { return padded_.data(); }

  // The bucket of h by the arithmetic of the vector routines (for the regularity check).
  std::int32_t bucket(float h) const {
    const float q = (h - origin_) * scale_ + 0.5f;
    return static_cast<std::int32_t>(q > 0.0f ? std::min(q, last_bucket_) : 0.0f);
  }

 private:
  const ExactGrid& grid_;
  std::vector<std::int32_t> padded_;
  float origin_ = 0.0f, scale_ = 1.0f, last_bucket_ = 0.0f;
  bool regular_ = false;
};

// A block of vertices on one row of the vertex grid, for a group of directions: entry e lies at
// last coordinate z[e], and prefix[d] is direction d's height of the row's leading coordinates
// (x0 * v0, then one fma per further leading coordinate), so that a vertex's height is
// fma(z, last[d], prefix[d]), the chain of node_heights. Offsets are written row by row:
// out[e * width + d] = (first + d) * (T + 1) + the threshold index of that height.
struct CodeBlock {
  const float* prefix;
  const float* last;
  std::size_t width;
  std::size_t first;
  const float* z;
  std::size_t count;
  std::int32_t* out;
};

// rows[k][d] is component k of direction d, x[k] the row's leading coordinate k (k < leading);
// writes the width prefixes.
using RowPrefix = void (*)(const float* const* rows, const float* x, int leading, std::size_t width,
                           float* prefix);
using BlockCodes = void (*)(const CodeBlock& block, const ThresholdRule& rule);

struct VertexCodeKernels {
  RowPrefix row_prefix;
  BlockCodes block_codes;
};

// Those of the process's target, and those of a given target (a Failure if this CPU cannot run it).
const VertexCodeKernels& vertex_code_kernels();
const VertexCodeKernels& vertex_code_kernels(Isa isa);

}  // namespace kelvano
