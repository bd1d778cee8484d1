// The exact Euler characteristic transform of complexes of vertices, edges and triangles: per
// object, threshold t and direction, the vertices whose height is <= t, minus the edges, plus the
// triangles whose height is <= t. A simplex's height is the IEEE maxNum of its vertices' heights
// (a NaN loses against a number), as in the smoothed edge and face transforms, and it belongs to
// the object of its first vertex. The counts are whole numbers, so they are exact and do not
// depend on the order in which cells are counted.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/ndarray.h"

namespace kelvano {

// The cells of a complex: nh (N x D vertex heights), batch (the object of each vertex, at least N
// entries), edge_index (2 x E) and face (3 x F) vertex indices.
struct Complex {
  const NdArray<float>& nh;
  const NdArray<std::int64_t>& batch;
  const NdArray<std::int64_t>& edge_index;
  const NdArray<std::int64_t>& face;
};

// Where heights enter the threshold grid.
class ExactGrid {
 public:
  explicit ExactGrid(const NdArray<float>& lin);

  std::size_t size() const { return size_; }

  // The index of the first threshold >= h (the number of thresholds below h), T when there is
  // none, and -1 for NaN: the maximum of these indices over a simplex's vertices is the index of
  // its maxNum height. Grids are mostly evenly spaced, so the index is first guessed from h's
  // position between the first and last thresholds and then checked against the thresholds
  // themselves; a guess the check refutes (an uneven grid) is replaced by a binary search. The
  // check makes the result exact for any grid.
  std::int32_t first_at_or_above(float h) const {
    if (h != h) return -1;
    const float position = (h - origin_) * inverse_step_;
    // In [0, T]; a NaN position (an infinite h on a grid of one value) goes to 0.
    const float bounded = position > 0.0f ? std::min(position, max_position_) : 0.0f;
    std::size_t k = std::min(static_cast<std::size_t>(bounded), size_);
    if (k < size_ && lin_[k] < h) ++k;
    const bool found = (k == size_ || !(lin_[k] < h)) && (k == 0 || lin_[k - 1] < h);
    return static_cast<std::int32_t>(found ? k : search(h));
  }

 private:
  // The number of thresholds below h, by a branch-free binary search over the thresholds padded
  // with +infinity to a power of two above T.
  std::size_t search(float h) const {
    std::size_t below = 0;
    for (std::size_t step = padded_.size() / 2; step > 0; step /= 2) {
      below += padded_[below + step - 1] < h ? step : 0;
    }
    return below;
  }

  std::vector<float> lin_, padded_;
  std::size_t size_;
  float origin_ = 0.0f, inverse_step_ = 0.0f, max_position_ = 0.0f;
};

// Validates what exact_window indexes, raising a Failure: nh's N entries of batch below
// dim_size, 2 and 3 rows of vertex indices below N, at most 2^31 - 1 cells.
void check_complex(const Complex& complex, std::uint64_t dim_size);

// A window's cells of one object, (T + 1) x width, are addressed with 32-bit offsets.
inline constexpr std::size_t kMaxWindowCells = std::size_t{1} << 32;

// The widest window of directions for T thresholds (at least 1).
std::size_t max_window(std::size_t n_thresholds);

// Directions j0 .. j0 + width - 1 of the transform, as a dim_size x T x width block. The rows of
// complex.nh must be contiguous (as ContiguousRows provides).
NdArray<std::int32_t> exact_window(const Complex& complex, const ExactGrid& grid,
                                   std::uint64_t dim_size, std::size_t j0, std::size_t width);

// The whole transform, dim_size x T x D, on the calling thread.
NdArray<std::int32_t> exact_ect(const Complex& complex, const NdArray<float>& lin,
                                std::uint64_t dim_size);

}  // namespace kelvano
