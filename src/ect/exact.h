// The exact Euler characteristic transform of complexes: per object, threshold t and direction,
// the signed count (-1)^dim of the cells whose height is <= t, or, weighted, the signed sum of
// their weights. A cell's height is the IEEE maxNum of its vertices' heights (a NaN loses against
// a number), as in the smoothed edge and face transforms, and it belongs to the object of its
// first vertex. Counts are whole numbers, so they are exact and do not depend on the order in
// which cells are counted; weighted sums are kept in double and added in one order per output
// cell (vertices, then each family of cells in turn, each in its order), whatever the split of the
// work.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/ndarray.h"

namespace kelvano {

// The cells of a complex of vertices, edges and triangles: nh (N x D vertex heights), batch (the
// object of each vertex, at least N entries), edge_index (2 x E) and face (3 x F) vertex indices.
struct Complex {
  const NdArray<float>& nh;
  const NdArray<std::int64_t>& batch;
  const NdArray<std::int64_t>& edge_index;
  const NdArray<std::int64_t>& face;
};

// The cells of one dimension >= 1: rows x K vertex indices, one cell per column (2 rows for
// edges, 3 or 4 for triangles or squares, 4 or 8 for tetrahedra or cubes), and their weights
// (K of them; null: each weighs 1).
struct CellFamily {
  const NdArray<std::int64_t>* cells;
  int dim;
  const NdArray<double>* weights;
};

// A complex given by its families of cells, with the weights of its vertices (null: 1 each).
struct CellComplex {
  const NdArray<float>& nh;
  const NdArray<std::int64_t>& batch;
  std::vector<CellFamily> families;
  const NdArray<double>* vertex_weights = nullptr;
};

// Where heights enter the threshold grid.
class ExactGrid {
 public:
  explicit ExactGrid(const NdArray<float>& lin);

  std::size_t size() const { return size_; }
  float threshold(std::size_t k) const { return lin_[k]; }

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

// The number of rows of cells the window counting takes (cells of other sizes are a Failure).
inline constexpr int kCellSizes[] = {2, 3, 4, 8};

// Validates what the windows index, raising a Failure: nh's N entries of batch below dim_size,
// every family's vertex indices below N and its weights one per cell, the vertex weights one per
// vertex and, for counts (`counted`), at most 2^31 - 1 cells.
void check_cells(const CellComplex& complex, std::uint64_t dim_size, bool counted);

// The cells of an exact_ect complex: its edges (sign -1) and triangles.
CellComplex cells_of(const Complex& complex);

// A window's cells of one object, (T + 1) x width, are addressed with 32-bit offsets.
inline constexpr std::size_t kMaxWindowCells = std::size_t{1} << 32;

// The widest window of directions for T thresholds (at least 1).
std::size_t max_window(std::size_t n_thresholds);

// Directions j0 .. j0 + width - 1 of the transform, as a dim_size x T x width block: int32 counts
// (Acc = std::int32_t) or double sums of the weights (Acc = double). The rows of complex.nh must be
// contiguous (as ContiguousRows provides).
template <class Acc>
NdArray<Acc> complex_window(const CellComplex& complex, const ExactGrid& grid, std::uint64_t dim_size,
                            std::size_t j0, std::size_t width);

// The whole transform, dim_size x T x D, on the calling thread.
template <class Acc>
NdArray<Acc> complex_ect(const CellComplex& complex, const NdArray<float>& lin, std::uint64_t dim_size);

// The counts of vertices, edges and triangles: complex_ect of cells_of(complex).
NdArray<std::int32_t> exact_ect(const Complex& complex, const NdArray<float>& lin,
                                std::uint64_t dim_size);

}  // namespace kelvano
