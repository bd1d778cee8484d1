// The inner loops of the image and volume transforms, one routine per target
// (cubical_rows_body.h), every target giving the same bits: the net contributions of a row of
// vertices, and their heights (the fma chain of node_heights), threshold indices and additions
// into per-direction histograms.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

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
//
// The lookup itself is mostly avoidable: with q(h) the unclamped position above, threshold k sits
// at fraction f_k = q(lin[k]) - k of its bucket, and q is non-decreasing, so a height whose
// fraction of bucket b lies below every f_k is below lin[b], one above every f_k above it. Only
// heights whose fraction lies within [min f_k, max f_k], a sliver of each bucket on an evenly
// spaced grid, need lin[b] itself.
class ThresholdRule {
 public:
  explicit ThresholdRule(const ExactGrid& grid);

  const ExactGrid& grid() const { return grid_; }
  bool regular() const { return regular_; }
  std::size_t size() const { return grid_.size(); }
  float origin() const { return origin_; }
  float scale() const { return scale_; }
  float last_bucket() const { return last_bucket_; }
  float low_fraction() const { return low_fraction_; }
  float high_fraction() const { return high_fraction_; }
  // lin followed by +infinity (T + 1 entries), as 32-bit words for the vector lookups.
  const std::int32_t* padded() const { return padded_.data(); }

  // The bucket of h by the arithmetic of the vector routines.
  std::int32_t bucket(float h) const {
    const float q = (h - origin_) * scale_ + 0.5f;
    return static_cast<std::int32_t>(q > 0.0f ? std::min(q, last_bucket_) : 0.0f);
  }

  // The index of a height that is not NaN, one at a time: without a branch on a regular grid.
  std::int32_t index(float h) const {
    if (!regular_) return grid_.first_at_or_above(h);
    const std::int32_t b = bucket(h);
    return b + static_cast<std::int32_t>(std::bit_cast<float>(padded_[static_cast<std::size_t>(b)]) < h);
  }

 private:
  const ExactGrid& grid_;
  std::vector<std::int32_t> padded_;
  float origin_ = 0.0f, scale_ = 1.0f, last_bucket_ = 0.0f, low_fraction_ = 0.0f, high_fraction_ = 1.0f;
  bool regular_ = false;
};

// The net contributions of a piece of a row of vertices: net[t] is the sum over the terms q, in
// order from +0, of term[q][offset + t], subtracted where bit q of `negative` is set. Whole
// vectors again: the terms are read, and net written, up to kDirectionPadding entries past n.
struct NetTerms {
  const double* term[8];
  unsigned negative;
  int count;
};

// The routines over directions read and write whole vectors: the arrays of directions they take
// must be readable kDirectionPadding floats past their width, and the lanes past a row's width in
// what they write hold nothing of use. (Masked loads and stores cost tens of cycles on some cores,
// and the groups of directions of one sign pattern are narrow.)
inline constexpr std::size_t kDirectionPadding = 16;

// The width of a row of directions with its padding lanes: the next multiple of kDirectionPadding.
inline std::size_t padded_width(std::size_t width) {
  return (width + kDirectionPadding - 1) / kDirectionPadding * kDirectionPadding;
}

// A block of vertices on one row of the vertex grid, for a group of directions: entry e lies at
// last coordinate z[e], and prefix[d] is direction d's height of the row's leading coordinates
// (x0 * v0, then one fma per further leading coordinate), so that a vertex's height is
// fma(z, last[d], prefix[d]), the chain of node_heights. Direction d's histogram starts at
// (first + d) * (T + 1), and its slot k collects the vertices of threshold index k.
struct CodeBlock {
  const float* prefix;
  const float* last;
  std::size_t width;
  std::size_t first;
  const float* z;
  std::size_t count;
};

// rows[k][d] is component k of direction d, x[k] the row's leading coordinate k (k < leading);
// writes the width prefixes (and padding lanes).
using RowPrefix = void (*)(const float* const* rows, const float* x, int leading, std::size_t width,
                           float* prefix);
using NetRow = void (*)(const NetTerms& terms, std::size_t offset, std::size_t n, double* net);
// Writes the histogram offset of every entry and direction, out[e * stride + d], entry after
// entry, each row with whole vectors: out needs kDirectionPadding entries of room past its last
// row's width, and a row's padding lanes may overwrite the start of the next row before that row
// is written.
using BlockOffsets = void (*)(const CodeBlock& block, const ThresholdRule& rule, std::int32_t* out,
                              std::size_t stride);
// The same offsets with the entries in the lanes, out[d * stride + e], direction after direction:
// z is read, and each row of out written, in whole vectors (kDirectionPadding entries past count).
using EntryOffsets = void (*)(const CodeBlock& block, const ThresholdRule& rule, std::int32_t* out,
                              std::size_t stride);
// The heights of the block's entries (first is not used), out[e * stride + d], entry after entry,
// each row with whole vectors as BlockOffsets writes its offsets: for the smoothed transforms.
using BlockHeights = void (*)(const CodeBlock& block, float* out, std::size_t stride);
// Adds values[e] to every direction's histogram at the offsets rows[e][d * step] (d < width),
// entry after entry, each in the order of the directions.
using AddCountRows = void (*)(const std::int32_t* const* rows, std::size_t count, std::size_t width, std::size_t step,
                              const std::int32_t* values, std::int32_t* hist);
using AddSumRows = void (*)(const std::int32_t* const* rows, std::size_t count, std::size_t width, std::size_t step,
                            const double* values, double* hist);

// The threshold indices of n values (none NaN), out[p]: whole vectors, so both are read and
// written up to kDirectionPadding entries past n.
using RowIndices = void (*)(const float* values, std::size_t n, const ThresholdRule& rule, std::int32_t* out);

// out[t] = the larger (or smaller) of a[t] and b[t], for t < n (out apart from a and b): the
// combinations that make the families of cells.
template <class V>
using Combine = void (*)(const V* a, const V* b, V* out, std::size_t n);
// p[t] = 0 where p[t] == value, for t < n.
using ZeroWhere = void (*)(double* p, std::size_t n, double value);

struct CubicalRowKernels {
  Combine<double> largest_double;
  Combine<std::int16_t> least_short, largest_short;
  Combine<std::int32_t> least_int, largest_int;
  ZeroWhere zero_where;
  RowIndices row_indices;
  RowPrefix row_prefix;
  NetRow net_row;
  BlockOffsets block_offsets;
  EntryOffsets entry_offsets;
  BlockHeights block_heights;
  AddCountRows add_count_rows;
  AddSumRows add_sum_rows;
};

// Those of the process's target, and those of a given target (a Failure if this CPU cannot run it).
const CubicalRowKernels& cubical_row_kernels();
const CubicalRowKernels& cubical_row_kernels(Isa isa);

}  // namespace kelvano
