#include "ect/simplex_terms.h"

#include <algorithm>
#include <string>

#include "core/cancel.h"
#include "ect/node_sums.h"
#include "ect/points.h"

namespace kelvano {

namespace {

// Triangles have the most vertices of any simplex the kernels take.
constexpr std::size_t kMaxVertices = kRowOrder.size();

// Heights and objects of the simplices as a point set, and for the gradient the vertex that
// gave each height.
struct SimplexTable {
  NdArray<float> heights;        // S x D
  NdArray<std::int64_t> batch;   // S: batch[first vertex]
  NdArray<std::size_t> argmax;   // S x D, or 0 x 0 when not recorded
};

[[noreturn, gnu::cold, gnu::noinline]] void fail_rows(const char* name, std::size_t needed,
                                                      std::size_t rows,
                                                      std::source_location where) {
  fail(std::string(name) + " needs " + std::to_string(needed) +
           " rows (one per vertex) but has " + std::to_string(rows),
       where);
}

[[noreturn, gnu::cold, gnu::noinline]] void fail_vertex(const char* name, std::size_t row,
                                                        std::size_t column, std::int64_t value,
                                                        const std::string& target,
                                                        std::source_location where) {
  fail(std::string(name) + "[" + std::to_string(row) + ", " + std::to_string(column) +
           "]=" + std::to_string(value) + " is outside " + target,
       where);
}

// Every index is read as unsigned, so a negative one is out of range like any other. The first
// vertex (row 0) gives the object and must index batch; when there are directions, every vertex
// row in `order` reads a row of nh. Runs once before the table is filled, which then indexes
// unchecked.
void check_simplices(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                     const NdArray<std::int64_t>& simplices, std::span<const int> order,
                     const char* name, std::source_location where) {
  const std::size_t n_simplices = simplices.extent(1);
  if (n_simplices == 0) return;
  std::size_t rows_needed = 1;
  for (int row : order) rows_needed = std::max(rows_needed, static_cast<std::size_t>(row) + 1);
  if (simplices.extent(0) < rows_needed) fail_rows(name, rows_needed, simplices.extent(0), where);
  const std::size_t n_nodes = nh.extent(0), batch_length = batch.extent(0);
  const bool reads_heights = nh.extent(1) > 0;
  for (std::size_t s = 0; s < n_simplices; ++s) {
    if (static_cast<std::uint64_t>(simplices(0, s)) >= batch_length) {
      fail_vertex(name, 0, s, simplices(0, s), "batch of length " + std::to_string(batch_length),
                  where);
    }
    for (std::size_t r = 0; reads_heights && r < order.size(); ++r) {
      if (static_cast<std::uint64_t>(simplices(order[r], s)) >= n_nodes) {
        fail_vertex(name, order[r], s, simplices(order[r], s),
                    "the " + std::to_string(n_nodes) + " rows of nh", where);
      }
    }
  }
}

// Fills the table from the vertex rows in `order`: per simplex, the heights (and vertex) of the
// first, then pick(heights, vertices, candidate heights, candidate vertex, directions) for each
// later one, a whole row of directions at a time so that the compiler can vectorise it.
template <class Pick>
SimplexTable simplex_table(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                           const NdArray<std::int64_t>& simplices, std::span<const int> order,
                           bool record_argmax, const char* name, std::source_location where,
                           Pick pick) {
  const std::size_t vertices = order.size();
  if (vertices == 0 || vertices > kMaxVertices) fail("a simplex has 1 to 3 vertices", where);
  check_simplices(nh, batch, simplices, order, name, where);
  const std::size_t n_simplices = simplices.extent(1), n_dirs = nh.extent(1);
  SimplexTable table{
      NdArray<float>::zeros({n_simplices, n_dirs}),
      NdArray<std::int64_t>::zeros({n_simplices}),
      record_argmax ? NdArray<std::size_t>::zeros({n_simplices, n_dirs})
                    : NdArray<std::size_t>::zeros({0, 0}),
  };
  const ContiguousRows rows(nh);
  PacedCancellation pace;
  for (std::size_t s = 0; s < n_simplices; ++s) {
    pace.done(n_dirs * vertices);
    table.batch(s) = batch(simplices(0, s));
    if (n_dirs == 0) continue;
    const auto vertex = [&](std::size_t r) { return static_cast<std::size_t>(simplices(order[r], s)); };
    float* heights = &table.heights(s, 0);
    std::size_t* argmax = record_argmax ? &table.argmax(s, 0) : nullptr;
    std::copy_n(&(*rows)(vertex(0), 0), n_dirs, heights);
    if (record_argmax) std::fill_n(argmax, n_dirs, vertex(0));
    for (std::size_t r = 1; r < vertices; ++r) pick(heights, argmax, &(*rows)(vertex(r), 0), vertex(r), n_dirs);
  }
  return table;
}

// Each simplex's gradient goes to the one vertex that gave its height, simplices in ascending
// order and directions ascending within each, the term added first.
void route_to_nodes(NdArray<float>& grad, const NdArray<float>& term,
                    const NdArray<std::size_t>& argmax) {
  for (std::size_t s = 0; s < term.extent(0); ++s) {
    for (std::size_t j = 0; j < term.extent(1); ++j) {
      const std::size_t m = argmax(s, j);
      grad(m, j) = term(s, j) + grad(m, j);
    }
  }
}

}  // namespace

void add_simplex_sums(NdArray<double>& sums, TermSign sign, const NdArray<float>& nh,
                      const NdArray<std::int64_t>& batch, const NdArray<std::int64_t>& simplices,
                      std::span<const int> order, const char* name, const NdArray<float>& lin,
                      std::uint64_t dim_size, float scale, std::source_location where) {
  const auto table = simplex_table(
      nh, batch, simplices, order, false, name, where,
      [](float* h, std::size_t*, const float* candidate, std::size_t, std::size_t dirs) {
        // maxNum: the larger, or the one that is not NaN. Either zero may win a tie of +0 and -0,
        // which gives the same steps.
        for (std::size_t j = 0; j < dirs; ++j) h[j] = candidate[j] > h[j] || h[j] != h[j] ? candidate[j] : h[j];
      });
  const auto term =
      node_term_sums(table.heights, table.batch, lin, dim_size, scale, StepTerm::step, where);
  // Both are dense with the same extents; an empty one may still claim any number of blocks.
  if (sums.size() == 0) return;
  double* cell = sums.data();
  const double* x = term.data();
  for (std::size_t i = 0; i < sums.size(); ++i) {
    cell[i] = sign == TermSign::subtract ? cell[i] - x[i] : cell[i] + x[i];
  }
}

void route_simplex_gradient(NdArray<float>& grad, const NdArray<float>& nh,
                            const NdArray<std::int64_t>& batch,
                            const NdArray<std::int64_t>& simplices, std::span<const int> order,
                            const char* name, const NdArray<float>& lin,
                            const NdArray<float>& grad_output, float scale,
                            std::source_location where) {
  const auto table = simplex_table(
      nh, batch, simplices, order, true, name, where,
      [](float* h, std::size_t* m, const float* candidate, std::size_t vertex, std::size_t dirs) {
        for (std::size_t j = 0; j < dirs; ++j) {
          if (candidate[j] > h[j]) {
            h[j] = candidate[j];
            m[j] = vertex;
          }
        }
      });
  const auto term = ect_points_backward(table.heights, table.batch, lin, grad_output, scale);
  route_to_nodes(grad, term, table.argmax);
}

NdArray<float> negated(const NdArray<float>& grad_output) {
  auto out = NdArray<float>::uninitialized(
      {grad_output.extent(0), grad_output.extent(1), grad_output.extent(2)});
  if (out.size() == 0) return out;  // an empty grad_output may claim any number of objects
  for (std::size_t b = 0; b < grad_output.extent(0); ++b) {
    for (std::size_t k = 0; k < grad_output.extent(1); ++k) {
      for (std::size_t j = 0; j < grad_output.extent(2); ++j) {
        // Unary minus flips the sign bit only, NaN and zeros included.
        out(b, k, j) = -grad_output(b, k, j);
      }
    }
  }
  return out;
}

}  // namespace kelvano
