#include "ect/exact.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>

#include "core/cancel.h"
#include "ect/checks.h"

namespace kelvano {

namespace {

// What one cell adds: its sign, times its weight for sums.
template <class Acc>
Acc cell_value(int dim, const NdArray<double>* weights, std::size_t cell) {
  const int sign = dim % 2 == 0 ? 1 : -1;
  if constexpr (std::is_same_v<Acc, double>) {
    return weights == nullptr ? sign : sign * (*weights)(cell);
  } else {
    return sign;
  }
}

// Adds each cell's value at every direction j to the slot of the first threshold the cell is
// counted at: slots[slot][j] of a (T + 1) x width block per object, slot T collecting the cells
// counted at none. `codes` are the vertices' rows of first_at_or_above.
template <std::size_t Vertices, class Acc, class Code>
void count_cells(const CellFamily& family, const NdArray<std::int64_t>& batch, const NdArray<Code>& codes,
                 std::size_t n_thresholds, NdArray<Acc>& slots) {
  const NdArray<std::int64_t>& cells = *family.cells;
  const std::size_t width = codes.extent(1);
  const std::size_t block = (n_thresholds + 1) * width;
  const auto last = static_cast<std::uint32_t>(n_thresholds);
  // A cell's slots are found in a loop of their own, which vectorises, before the scattered
  // additions: 1.4 times faster than one loop on a mesh of 10^4 vertices. Their offsets fit 32
  // bits (see kMaxWindowCells).
  std::vector<std::uint32_t> slot(width);
  PacedCancellation pace;
  for (std::size_t s = 0; s < cells.extent(1); ++s) {
    pace.done(width);
    const Code* row[Vertices];
    for (std::size_t r = 0; r < Vertices; ++r) row[r] = codes.data() + static_cast<std::size_t>(cells(r, s)) * width;
    for (std::size_t j = 0; j < width; ++j) {
      Code code = row[0][j];
      for (std::size_t r = 1; r < Vertices; ++r) code = std::max(code, row[r][j]);
      // -1 (every vertex NaN) and T both land in the slot of cells counted at no threshold.
      const auto entry = static_cast<std::uint32_t>(static_cast<std::int32_t>(code));
      slot[j] = std::min(entry, last) * static_cast<std::uint32_t>(width) + static_cast<std::uint32_t>(j);
    }
    const Acc value = cell_value<Acc>(family.dim, family.weights, s);
    Acc* object = slots.data() + static_cast<std::size_t>(batch(cells(0, s))) * block;
    for (std::size_t j = 0; j < width; ++j) object[slot[j]] += value;
  }
}

template <class Acc, class Code>
void count_family(const CellFamily& family, const NdArray<std::int64_t>& batch, const NdArray<Code>& codes,
                  std::size_t n_thresholds, NdArray<Acc>& slots) {
  switch (family.cells->extent(0)) {
    case 2:
      return count_cells<2>(family, batch, codes, n_thresholds, slots);
    case 3:
      return count_cells<3>(family, batch, codes, n_thresholds, slots);
    case 4:
      return count_cells<4>(family, batch, codes, n_thresholds, slots);
    case 8:
      return count_cells<8>(family, batch, codes, n_thresholds, slots);
    default:
      fail("cells of " + std::to_string(family.cells->extent(0)) + " vertices");
  }
}

[[noreturn, gnu::cold, gnu::noinline]] void fail_cell(int dim, std::size_t row, std::size_t column,
                                                      std::int64_t value, std::size_t n_nodes) {
  fail("cells[" + std::to_string(dim) + "][" + std::to_string(row) + ", " + std::to_string(column) +
       "]=" + std::to_string(value) + " is outside the " + std::to_string(n_nodes) + " rows of nh");
}

void check_family(const CellFamily& family, std::size_t n_nodes) {
  const NdArray<std::int64_t>& cells = *family.cells;
  if (cells.extent(1) == 0) return;
  if (std::find(std::begin(kCellSizes), std::end(kCellSizes), static_cast<int>(cells.extent(0))) ==
      std::end(kCellSizes)) {
    fail("cells of dimension " + std::to_string(family.dim) + " with " + std::to_string(cells.extent(0)) +
         " vertices");
  }
  if (family.weights != nullptr && family.weights->extent(0) != cells.extent(1)) {
    fail("weights of dimension " + std::to_string(family.dim) + " are not one per cell");
  }
  for (std::size_t r = 0; r < cells.extent(0); ++r) {
    // A branch-free pass finds whether any index is out of range; only then is it looked for.
    std::uint64_t largest = 0;
    for (std::size_t s = 0; s < cells.extent(1); ++s) {
      largest = std::max(largest, static_cast<std::uint64_t>(cells(r, s)));
    }
    if (largest < n_nodes) continue;
    for (std::size_t s = 0; s < cells.extent(1); ++s) {
      if (static_cast<std::uint64_t>(cells(r, s)) >= n_nodes) fail_cell(family.dim, r, s, cells(r, s), n_nodes);
    }
  }
}

}  // namespace

ExactGrid::ExactGrid(const NdArray<float>& lin) : size_(lin.extent(0)) {
  lin_.resize(size_);
  for (std::size_t k = 0; k < size_; ++k) lin_[k] = lin(k);
  // The search needs a sorted grid: one that is not is a caller's error, found before.
  for (std::size_t k = 1; k < size_; ++k) {
    if (!(lin_[k - 1] <= lin_[k])) fail("lin is not non-decreasing");
  }
  // A search over 2^m entries finds counts 0 .. 2^m - 1, and the count may be T.
  padded_.assign(std::bit_ceil(size_ + 1), std::numeric_limits<float>::infinity());
  std::copy(lin_.begin(), lin_.end(), padded_.begin());
  if (size_ >= 2) {
    // Threshold k sits near position k, so h near position p has about ceil(p) thresholds
    // below it; the guess rounds down and the check moves it up by one.
    origin_ = lin(0);
    inverse_step_ = static_cast<float>(size_ - 1) / (lin(size_ - 1) - lin(0));
    max_position_ = static_cast<float>(size_);
  }
}

void check_cells(const CellComplex& complex, std::uint64_t dim_size, bool counted) {
  const std::size_t n_nodes = complex.nh.extent(0);
  std::size_t cells = n_nodes;
  for (const CellFamily& family : complex.families) cells += family.cells->extent(1);
  if (counted && cells > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    fail("a complex of " + std::to_string(cells) + " cells does not fit int32 counts");
  }
  check_index_array(complex.batch, n_nodes, dim_size, "batch");
  if (complex.vertex_weights != nullptr && complex.vertex_weights->extent(0) != n_nodes) {
    fail("vertex weights are not one per vertex");
  }
  for (const CellFamily& family : complex.families) check_family(family, n_nodes);
}

CellComplex cells_of(const Complex& complex) {
  return {complex.nh, complex.batch, {{&complex.edge_index, 1, nullptr}, {&complex.face, 2, nullptr}}};
}

std::size_t max_window(std::size_t n_thresholds) {
  return std::max<std::size_t>(kMaxWindowCells / (n_thresholds + 1), 1);
}

namespace {

// The transform of one window, with the vertices' threshold indices kept as `Code` (narrower
// codes make the cells' scattered reads cheaper).
template <class Acc, class Code>
NdArray<Acc> count_window(const CellComplex& complex, const ExactGrid& grid, std::uint64_t dim_size,
                          std::size_t j0, std::size_t width) {
  const std::size_t n_nodes = complex.nh.extent(0), n_thresholds = grid.size();
  auto out = NdArray<Acc>::zeros({dim_size, n_thresholds, width});
  if (out.size() == 0) return out;
  const NdArray<float>& nh = complex.nh;
  // Per object, what the cells that enter at each threshold add (one slot more for the cells
  // that enter at none), then running sums over the thresholds. The vertices are counted as
  // their indices are found.
  auto slots = NdArray<Acc>::zeros({dim_size, n_thresholds + 1, width});
  auto codes = NdArray<Code>::uninitialized({n_nodes, width});
  const std::size_t block = (n_thresholds + 1) * width;
  PacedCancellation pace;
  for (std::size_t i = 0; i < n_nodes; ++i) {
    pace.done(width);
    const float* heights = nh.data() + i * nh.stride(0) + j0;
    Code* code = codes.data() + i * width;
    Acc* object = slots.data() + static_cast<std::size_t>(complex.batch(i)) * block;
    const Acc value = cell_value<Acc>(0, complex.vertex_weights, i);
    for (std::size_t j = 0; j < width; ++j) {
      const std::int32_t entry = grid.first_at_or_above(heights[j]);
      code[j] = static_cast<Code>(entry);
      // -1 (NaN) and T both land in the slot of cells counted at no threshold.
      object[std::min(static_cast<std::size_t>(static_cast<std::uint32_t>(entry)), n_thresholds) * width + j] += value;
    }
  }
  for (const CellFamily& family : complex.families) {
    count_family(family, complex.batch, codes, n_thresholds, slots);
  }
  for (std::size_t b = 0; b < dim_size; ++b) {
    pace.done(n_thresholds * width);
    for (std::size_t k = 0; k < n_thresholds; ++k) {
      for (std::size_t j = 0; j < width; ++j) {
        out(b, k, j) = slots(b, k, j) + (k > 0 ? out(b, k - 1, j) : Acc{0});
      }
    }
  }
  return out;
}

}  // namespace

template <class Acc>
NdArray<Acc> complex_window(const CellComplex& complex, const ExactGrid& grid, std::uint64_t dim_size,
                            std::size_t j0, std::size_t width) {
  const std::size_t n_thresholds = grid.size();
  if (width > kMaxWindowCells / (n_thresholds + 1)) fail("a window of directions too wide for its grid");
  if (n_thresholds < static_cast<std::size_t>(std::numeric_limits<std::int16_t>::max())) {
    return count_window<Acc, std::int16_t>(complex, grid, dim_size, j0, width);
  }
  return count_window<Acc, std::int32_t>(complex, grid, dim_size, j0, width);
}

template <class Acc>
NdArray<Acc> complex_ect(const CellComplex& complex, const NdArray<float>& lin, std::uint64_t dim_size) {
  check_cells(complex, dim_size, std::is_same_v<Acc, std::int32_t>);
  const ContiguousRows rows(complex.nh);
  const CellComplex contiguous{*rows, complex.batch, complex.families, complex.vertex_weights};
  const ExactGrid grid(lin);
  const std::size_t n_dirs = complex.nh.extent(1), width = max_window(grid.size());
  if (n_dirs <= width) return complex_window<Acc>(contiguous, grid, dim_size, 0, n_dirs);
  auto out = NdArray<Acc>::zeros({dim_size, grid.size(), n_dirs});
  for (std::size_t j0 = 0; j0 < n_dirs; j0 += width) {
    place_last_axis(complex_window<Acc>(contiguous, grid, dim_size, j0, std::min(width, n_dirs - j0)), out, j0);
  }
  return out;
}

template NdArray<std::int32_t> complex_window(const CellComplex&, const ExactGrid&, std::uint64_t, std::size_t,
                                              std::size_t);
template NdArray<double> complex_window(const CellComplex&, const ExactGrid&, std::uint64_t, std::size_t,
                                        std::size_t);
template NdArray<std::int32_t> complex_ect(const CellComplex&, const NdArray<float>&, std::uint64_t);
template NdArray<double> complex_ect(const CellComplex&, const NdArray<float>&, std::uint64_t);

NdArray<std::int32_t> exact_ect(const Complex& complex, const NdArray<float>& lin, std::uint64_t dim_size) {
  return complex_ect<std::int32_t>(cells_of(complex), lin, dim_size);
}

}  // namespace kelvano
