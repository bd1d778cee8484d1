#include "ect/exact.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <string>

#include "core/cancel.h"
#include "ect/checks.h"

namespace kelvano {

namespace {

// Adds `sign` at every direction j to the cell of the first threshold the simplex is counted at:
// cells[slot][j] of a (T + 1) x width block, slot T collecting the simplices counted at none.
// `codes` are the vertices' rows of first_at_or_above; vertex(r, s) is vertex r of simplex s.
template <std::size_t Vertices, class Vertex, class Code>
void count_simplices(std::size_t n_simplices, Vertex vertex, const NdArray<std::int64_t>& batch,
                     const NdArray<Code>& codes, std::size_t n_thresholds,
                     std::int32_t sign, NdArray<std::int32_t>& cells) {
  const std::size_t width = codes.extent(1);
  const std::size_t block = (n_thresholds + 1) * width;
  const auto last = static_cast<std::uint32_t>(n_thresholds);
  // A simplex's cells are found in a loop of their own, which vectorises, before the scattered
  // additions: 1.4 times faster than one loop on a mesh of 10^4 vertices. Their offsets fit 32
  // bits (see kMaxWindowCells).
  std::vector<std::uint32_t> cell(width);
  PacedCancellation pace;
  for (std::size_t s = 0; s < n_simplices; ++s) {
    pace.done(width);
    const Code* row[Vertices];
    for (std::size_t r = 0; r < Vertices; ++r) row[r] = codes.data() + vertex(r, s) * width;
    for (std::size_t j = 0; j < width; ++j) {
      Code code = row[0][j];
      for (std::size_t r = 1; r < Vertices; ++r) code = std::max(code, row[r][j]);
      // -1 (every vertex NaN) and T both land in the slot of cells counted at no threshold.
      const auto entry = static_cast<std::uint32_t>(static_cast<std::int32_t>(code));
      cell[j] = std::min(entry, last) * static_cast<std::uint32_t>(width) +
                static_cast<std::uint32_t>(j);
    }
    std::int32_t* object = cells.data() + static_cast<std::size_t>(batch(vertex(0, s))) * block;
    for (std::size_t j = 0; j < width; ++j) object[cell[j]] += sign;
  }
}

[[noreturn, gnu::cold, gnu::noinline]] void fail_simplex(const char* name, std::size_t row,
                                                         std::size_t column, std::int64_t value,
                                                         std::size_t n_nodes) {
  fail(std::string(name) + "[" + std::to_string(row) + ", " + std::to_string(column) +
       "]=" + std::to_string(value) + " is outside the " + std::to_string(n_nodes) +
       " rows of nh");
}

void check_simplices(const NdArray<std::int64_t>& simplices, std::size_t rows, const char* name,
                     std::size_t n_nodes) {
  if (simplices.extent(1) == 0) return;
  if (simplices.extent(0) != rows) {
    fail(std::string(name) + " needs " + std::to_string(rows) + " rows but has " +
         std::to_string(simplices.extent(0)));
  }
  for (std::size_t r = 0; r < rows; ++r) {
    // A branch-free pass finds whether any index is out of range; only then is it looked for.
    std::uint64_t largest = 0;
    for (std::size_t s = 0; s < simplices.extent(1); ++s) {
      largest = std::max(largest, static_cast<std::uint64_t>(simplices(r, s)));
    }
    if (largest < n_nodes) continue;
    for (std::size_t s = 0; s < simplices.extent(1); ++s) {
      if (static_cast<std::uint64_t>(simplices(r, s)) >= n_nodes) {
        fail_simplex(name, r, s, simplices(r, s), n_nodes);
      }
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

void check_complex(const Complex& complex, std::uint64_t dim_size) {
  const std::size_t n_nodes = complex.nh.extent(0);
  const std::size_t cells = n_nodes + complex.edge_index.extent(1) + complex.face.extent(1);
  if (cells > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    fail("a complex of " + std::to_string(cells) + " cells does not fit int32 counts");
  }
  check_index_array(complex.batch, n_nodes, dim_size, "batch");
  check_simplices(complex.edge_index, 2, "edge_index", n_nodes);
  check_simplices(complex.face, 3, "face", n_nodes);
}

std::size_t max_window(std::size_t n_thresholds) {
  return std::max<std::size_t>(kMaxWindowCells / (n_thresholds + 1), 1);
}

namespace {

// The counts of one window, with the vertices' threshold indices kept as `Code` (narrower codes
// make the simplices' scattered reads cheaper).
template <class Code>
NdArray<std::int32_t> count_window(const Complex& complex, const ExactGrid& grid,
                                   std::uint64_t dim_size, std::size_t j0, std::size_t width) {
  const std::size_t n_nodes = complex.nh.extent(0), n_thresholds = grid.size();
  auto out = NdArray<std::int32_t>::zeros({dim_size, n_thresholds, width});
  if (out.size() == 0) return out;
  const NdArray<float>& nh = complex.nh;
  // Per object, the number of cells that enter at each threshold (one slot more for the cells
  // that enter at none), then running sums over the thresholds. The vertices are counted as
  // their indices are found.
  auto cells = NdArray<std::int32_t>::zeros({dim_size, n_thresholds + 1, width});
  auto codes = NdArray<Code>::uninitialized({n_nodes, width});
  const std::size_t block = (n_thresholds + 1) * width;
  PacedCancellation pace;
  for (std::size_t i = 0; i < n_nodes; ++i) {
    pace.done(width);
    const float* heights = nh.data() + i * nh.stride(0) + j0;
    Code* code = codes.data() + i * width;
    std::int32_t* object = cells.data() + static_cast<std::size_t>(complex.batch(i)) * block;
    for (std::size_t j = 0; j < width; ++j) {
      const std::int32_t entry = grid.first_at_or_above(heights[j]);
      code[j] = static_cast<Code>(entry);
      // -1 (NaN) and T both land in the slot of cells counted at no threshold.
      object[std::min(static_cast<std::size_t>(static_cast<std::uint32_t>(entry)), n_thresholds) * width + j] += 1;
    }
  }
  const auto in = [](const NdArray<std::int64_t>& simplices) {
    return [&simplices](std::size_t r, std::size_t s) {
      return static_cast<std::size_t>(simplices(r, s));
    };
  };
  const auto& batch = complex.batch;
  count_simplices<2>(complex.edge_index.extent(1), in(complex.edge_index), batch, codes,
                     n_thresholds, -1, cells);
  count_simplices<3>(complex.face.extent(1), in(complex.face), batch, codes, n_thresholds, +1,
                     cells);
  for (std::size_t b = 0; b < dim_size; ++b) {
    pace.done(n_thresholds * width);
    for (std::size_t k = 0; k < n_thresholds; ++k) {
      for (std::size_t j = 0; j < width; ++j) {
        out(b, k, j) = cells(b, k, j) + (k > 0 ? out(b, k - 1, j) : 0);
      }
    }
  }
  return out;
}

}  // namespace

NdArray<std::int32_t> exact_window(const Complex& complex, const ExactGrid& grid,
                                   std::uint64_t dim_size, std::size_t j0, std::size_t width) {
  const std::size_t n_thresholds = grid.size();
  if (width > kMaxWindowCells / (n_thresholds + 1)) fail("a window of directions too wide for its grid");
  if (n_thresholds < static_cast<std::size_t>(std::numeric_limits<std::int16_t>::max())) {
    return count_window<std::int16_t>(complex, grid, dim_size, j0, width);
  }
  return count_window<std::int32_t>(complex, grid, dim_size, j0, width);
}

NdArray<std::int32_t> exact_ect(const Complex& complex, const NdArray<float>& lin,
                                std::uint64_t dim_size) {
  check_complex(complex, dim_size);
  const ContiguousRows rows(complex.nh);
  const Complex contiguous{*rows, complex.batch, complex.edge_index, complex.face};
  const ExactGrid grid(lin);
  const std::size_t n_dirs = complex.nh.extent(1), width = max_window(grid.size());
  if (n_dirs <= width) return exact_window(contiguous, grid, dim_size, 0, n_dirs);
  auto out = NdArray<std::int32_t>::zeros({dim_size, grid.size(), n_dirs});
  for (std::size_t j0 = 0; j0 < n_dirs; j0 += width) {
    place_last_axis(exact_window(contiguous, grid, dim_size, j0, std::min(width, n_dirs - j0)), out,
                    j0);
  }
  return out;
}

}  // namespace kelvano
