/*
 * Computes the smoothed transform of a cell complex and its gradients one block of directions at a
 * time. The constructor validates the complex and records the cells whose vertices lie in more
 * than one object. nets then folds every other cell's signed weight onto its highest vertex in
 * each direction, so forward needs one weighted step sum over the vertices plus one over the
 * joining cells as extra nodes. backward reuses nets and the same joining nodes to send slopes to
 * heights and per-direction values to weights. The free functions at the end run the blocks in
 * order on the calling thread.
 */
#include "ect/complex_smooth.h"

#include <array>
#include <cmath>

#include "core/cancel.h"
#include "core/map_in_order.h"
#include "core/round_to_float.h"
#include "ect/node_sums.h"

namespace kelvano {

namespace {

// Sizes the stack arrays of for_each_top; a block's width never exceeds it, since width() is at
// most kComplexBlock.
constexpr std::size_t kBlock = ComplexSmooth::kComplexBlock;

// The factor (-1)^dim: even dimensions add and odd ones subtract, so an edge (dim 1) gives -1.0.
double sign_of(int dim) { return dim % 2 == 0 ? 1.0 : -1.0; }

// A family or vertex set given without weights counts each of its cells as 1.0.
double weight_of(const NdArray<double>* weights, std::size_t cell) { return weights == nullptr ? 1.0 : (*weights)(cell); }

// Whether vertex u at height h is a higher vertex than `best` at height `highest`: a greater
// height, or an equal one at a lower index; a NaN loses against a number.
bool higher(float h, std::size_t u, float highest, std::size_t best) {
  // Against a NaN, any number wins, and another NaN wins only at a lower index, so ties among NaNs
  // also go to the lowest vertex.
  if (std::isnan(highest)) return !std::isnan(h) || u < best;
  // A NaN h fails both comparisons and never displaces a number; heights 2 and 2 at vertices 5 and
  // 3 give vertex 3.
  return h > highest || (h == highest && u < best);
}

// The highest vertex of cell s in each direction of the window, into top (and its height into
// highest).
void find_top(const NdArray<std::int64_t>& cells, std::size_t s, HeightWindow nh, std::size_t* top, float* highest) {
  // Row 0 seeds the search, so a cell with a single vertex is its own top.
  const auto first = static_cast<std::size_t>(cells(0, s));
  // nh.row is the row stride in floats: direction j of the window for this vertex is h[j].
  const float* h = nh.data + static_cast<std::ptrdiff_t>(first) * nh.row;
  for (std::size_t j = 0; j < nh.dirs; ++j) top[j] = first, highest[j] = h[j];
  for (std::size_t r = 1; r < cells.extent(0); ++r) {
    const auto u = static_cast<std::size_t>(cells(r, s));
    h = nh.data + static_cast<std::ptrdiff_t>(u) * nh.row;
    for (std::size_t j = 0; j < nh.dirs; ++j) {
      if (higher(h[j], u, highest[j], top[j])) top[j] = u, highest[j] = h[j];
    }
  }
}

// visit(s, top) for every cell s of `cells` in order but those `joins` marks, top[j] being the row
// of nh of its highest vertex in direction j of the window.
template <class Visit>
void for_each_top(const NdArray<std::int64_t>& cells, const std::vector<bool>* joins, HeightWindow nh, Visit&& visit) {
  std::array<std::size_t, kBlock> top{};
  std::array<float, kBlock> highest{};
  // Is told each cell's work (vertices times directions), including that of the joining cells
  // skipped below.
  PacedCancellation pace;
  for (std::size_t s = 0; s < cells.extent(1); ++s) {
    pace.done(cells.extent(0) * nh.dirs);
    // Joining cells are nodes of their own in joining_nodes; adding them to a vertex's net as well
    // would count them twice.
    if (joins != nullptr && (*joins)[s]) continue;
    find_top(cells, s, nh, top.data(), highest.data());
    visit(s, top.data());
  }
}

}  // namespace

ComplexSmooth::ComplexSmooth(const CellComplex& complex, const NdArray<float>& lin, std::uint64_t objects, float scale)
    : complex_(complex),
      rows_(complex.nh),
      lin_(lin),
      bounds_(lin),
      objects_(objects),
      n_nodes_(complex.nh.extent(0)),
      n_dirs_(complex.nh.extent(1)),
      scale_(scale) {
  // Runs before the loop below, which dereferences cell and batch entries unchecked.
  check_cells(complex, objects, false);
  for (std::size_t f = 0; f < complex.families.size(); ++f) {
    const NdArray<std::int64_t>& cells = *complex.families[f].cells;
    for (std::size_t s = 0; s < cells.extent(1); ++s) {
      const std::int64_t object = complex.batch(static_cast<std::size_t>(cells(0, s)));
      bool joins = false;
      // A cell joins when any vertex after the first lies in a different object from the first.
      for (std::size_t r = 1; r < cells.extent(0); ++r) joins = joins || complex.batch(static_cast<std::size_t>(cells(r, s))) != object;
      if (!joins) continue;
      // The per-family flags are built only at the first joining cell, so joins_ stays empty and
      // joins() returns null when none joins.
      if (joins_.empty()) {
        for (const CellFamily& family : complex.families) joins_.emplace_back(family.cells->extent(1), false);
      }
      joins_[f][s] = true;
      // Family by family, column by column: row x of joining_nodes is entry x of this list.
      joining_.push_back({f, s});
    }
  }
}

const std::vector<bool>* ComplexSmooth::joins(std::size_t family) const {
  return joins_.empty() ? nullptr : &joins_[family];
}

ComplexSmooth::JoiningNodes ComplexSmooth::joining_nodes(std::size_t block) const {
  const std::size_t width = this->width(block), n = joining_.size();
  // The same window of the block's directions that nets and backward use, so top indices agree.
  const HeightWindow nh = directions(all_directions(*rows_), first(block), width);
  JoiningNodes nodes{std::vector<float>(n * width), std::vector<std::size_t>(n * width), std::vector<double>(n),
                     std::vector<std::int64_t>(n)};
  for (std::size_t x = 0; x < n; ++x) {
    const CellFamily& family = complex_.families[joining_[x].family];
    const std::size_t s = joining_[x].cell;
    find_top(*family.cells, s, nh, nodes.top.data() + x * width, nodes.heights.data() + x * width);
    nodes.weights[x] = sign_of(family.dim) * weight_of(family.weights, s);
    // The cell belongs to the object of its first vertex.
    nodes.objects[x] = complex_.batch(static_cast<std::size_t>((*family.cells)(0, s)));
  }
  return nodes;
}

std::vector<double> ComplexSmooth::nets(std::size_t block) const {
  const std::size_t width = this->width(block);
  const HeightWindow nh = directions(all_directions(*rows_), first(block), width);
  std::vector<double> nets(n_nodes_ * width);
  for (std::size_t i = 0; i < n_nodes_; ++i) {
    // Each vertex starts as a 0-cell with sign +1 and its own weight; e.g. a vertex that is the
    // top of one edge and one triangle, all of weight 1, nets 1 - 1 + 1 = 1.
    std::fill_n(nets.data() + i * width, width, weight_of(complex_.vertex_weights, i));
  }
  for (std::size_t f = 0; f < complex_.families.size(); ++f) {
    const CellFamily& family = complex_.families[f];
    const double sign = sign_of(family.dim);
    for_each_top(*family.cells, joins(f), nh, [&](std::size_t s, const std::size_t* top) {
      const double weight = sign * weight_of(family.weights, s);
      for (std::size_t j = 0; j < width; ++j) nets[top[j] * width + j] += weight;
    });
  }
  return nets;
}

NdArray<double> ComplexSmooth::forward(std::size_t block) const {
  const std::size_t width = this->width(block);
  auto sums = zeroed_sums({objects_, width, lin_.extent(0)});
  // No object, threshold, direction or node: the zeroed sums are already the answer, and nets is
  // not built.
  if (sums.size() == 0 || n_nodes_ == 0) return sums;
  const std::vector<double> nets = this->nets(block);
  // The nets are read with a row stride of width and a direction stride of 1, one weight per
  // vertex and direction.
  sum_weighted_steps(directions(all_directions(*rows_), first(block), width), complex_.batch.data(), lin_,
                     bounds_.get(), scale_, nets.data(), static_cast<std::ptrdiff_t>(width), 1, sums.data());
  if (!joining_.empty()) {
    const JoiningNodes joining = joining_nodes(block);
    const auto row = static_cast<std::ptrdiff_t>(width);
    // Here the weights are read with stride 1 per node and 0 per direction: a joining node has one
    // signed weight in every direction.
    sum_weighted_steps({joining.heights.data(), row, joining_.size(), width}, joining.objects.data(), lin_,
                       bounds_.get(), scale_, joining.weights.data(), 1, 0, sums.data());
  }
  return sums;
}

NdArray<float> ComplexSmooth::make_transform() const {
  return NdArray<float>::zeros({objects_, lin_.extent(0), n_dirs_});
}

void ComplexSmooth::place(std::size_t block, const NdArray<double>& sums, NdArray<float>& out) const {
  // Empty sums leave out's columns at the zeros of make_transform.
  if (sums.size() != 0) place_thresholds_before_directions(sums, out, first(block));
}

ComplexSmooth::Gradient ComplexSmooth::backward(std::size_t block, const NdArray<float>& grad_output) const {
  const std::size_t width = this->width(block), n_thresholds = lin_.extent(0);
  // The shapes are full even on the early return, so add treats every block alike.
  Gradient part{NdArray<float>::zeros({n_nodes_, width}), std::vector<double>(n_nodes_, 0.0), {}};
  for (const CellFamily& family : complex_.families) part.families.emplace_back(family.cells->extent(1), 0.0);
  if (n_nodes_ == 0 || n_thresholds == 0 || width == 0) return part;
  const HeightWindow nh = directions(all_directions(*rows_), first(block), width);
  std::vector<float> slopes(n_nodes_ * width), values(n_nodes_ * width);
  const ContiguousRows upstream(grad_output);
  // The upstream pointer is offset to the block's first direction; the strides step objects and
  // thresholds.
  sum_slopes_and_values(nh, complex_.batch.data(), lin_, bounds_.get(), upstream->data() + first(block),
                        upstream->stride(0), upstream->stride(1), scale_, slopes.data(), values.data());
  // The heights gradient: each vertex's net times its slope, and the joining cells' nodes' to
  // their highest vertices, in double, rounded once.
  std::vector<double> gradient = this->nets(block);
  // The derivative of w * s(t, h) in h: a vertex's net times its slope, per direction.
  for (std::size_t q = 0; q < n_nodes_ * width; ++q) gradient[q] *= slopes[q];
  if (!joining_.empty()) {
    const JoiningNodes joining = joining_nodes(block);
    const std::size_t n = joining_.size();
    std::vector<float> joining_slopes(n * width), joining_values(n * width);
    const auto row = static_cast<std::ptrdiff_t>(width);
    sum_slopes_and_values({joining.heights.data(), row, n, width}, joining.objects.data(), lin_, bounds_.get(),
                          upstream->data() + first(block), upstream->stride(0), upstream->stride(1), scale_,
                          joining_slopes.data(), joining_values.data());
    for (std::size_t x = 0; x < n; ++x) {
      double sum = 0.0;
      for (std::size_t j = 0; j < width; ++j) {
        // A joining node's height is its top vertex's height, so its signed slope goes to that
        // vertex's entry.
        gradient[joining.top[x * width + j] * width + j] += joining.weights[x] * joining_slopes[x * width + j];
        sum += joining_values[x * width + j];
      }
      // The joining cell's weight gradient is written here because for_each_top skips it below.
      part.families[joining_[x].family][joining_[x].cell] = sign_of(complex_.families[joining_[x].family].dim) * sum;
    }
  }
  // All contributions are summed in double before this single rounding.
  for (std::size_t q = 0; q < n_nodes_ * width; ++q) part.nh.data()[q] = round_to_float(gradient[q]);
  for (std::size_t i = 0; i < n_nodes_; ++i) {
    double sum = 0.0;
    for (std::size_t j = 0; j < width; ++j) sum += values[i * width + j];
    // A vertex's weight gradient: its values summed over the block's directions, sign +1.
    part.vertices[i] = sum;
  }
  for (std::size_t f = 0; f < complex_.families.size(); ++f) {
    const double sign = sign_of(complex_.families[f].dim);
    std::vector<double>& sums = part.families[f];
    for_each_top(*complex_.families[f].cells, joins(f), nh, [&](std::size_t s, const std::size_t* top) {
      double sum = 0.0;
      for (std::size_t j = 0; j < width; ++j) sum += values[top[j] * width + j];
      // A cell's weight gradient reads the value of its top vertex in each direction, times its
      // sign.
      sums[s] = sign * sum;
    });
  }
  return part;
}

ComplexGradients ComplexSmooth::make_gradients() const {
  ComplexGradients out{NdArray<float>::zeros({n_nodes_, n_dirs_}), NdArray<double>::zeros({n_nodes_}), {}};
  for (const CellFamily& family : complex_.families) out.family_weights.push_back(NdArray<double>::zeros({family.cells->extent(1)}));
  return out;
}

void ComplexSmooth::add(std::size_t block, const Gradient& part, ComplexGradients& out) const {
  // Heights are placed into the block's columns; weight gradients are summed across blocks in
  // block order, which fixes the order of the double additions.
  place_last_axis(part.nh, out.nh, first(block));
  for (std::size_t i = 0; i < n_nodes_; ++i) out.vertex_weights(i) += part.vertices[i];
  for (std::size_t f = 0; f < part.families.size(); ++f) {
    NdArray<double>& weights = out.family_weights[f];
    for (std::size_t s = 0; s < part.families[f].size(); ++s) weights(s) += part.families[f][s];
  }
}

std::size_t ComplexSmooth::forward_bytes() const {
  // One block's sums (objects x T) plus its nets, both sized for a full kBlock directions in
  // double.
  return (objects_ * lin_.extent(0) + n_nodes_) * kBlock * sizeof(double);
}

std::size_t ComplexSmooth::backward_bytes() const {
  std::size_t cells = n_nodes_;
  for (const CellFamily& family : complex_.families) cells += family.cells->extent(1);
  // One double per weight gradient entry, and per vertex and direction the slopes, values and
  // float heights gradient plus the double nets.
  return cells * sizeof(double) + n_nodes_ * kBlock * (sizeof(float) * 3 + sizeof(double));
}

double ComplexSmooth::forward_seconds() const {
  double cells = 0.0;
  for (const CellFamily& family : complex_.families) cells += static_cast<double>(family.cells->size());
  const double dirs = static_cast<double>(n_dirs_);
  // About 0.25 ns per vertex, threshold and direction, plus 1 ns per vertex entry of a cell, per
  // direction.
  return dirs * (static_cast<double>(n_nodes_) * static_cast<double>(lin_.extent(0)) * 0.25e-9 + cells * 1e-9);
}

// Counted as twice the forward work.
double ComplexSmooth::backward_seconds() const { return 2 * forward_seconds(); }

NdArray<float> complex_ect_smooth(const CellComplex& complex, const NdArray<float>& lin, std::uint64_t dim_size,
                                  float scale) {
  // dim_size is the number of objects; map_in_order runs the blocks one after another.
  return run_complex_forward(ComplexSmooth(complex, lin, dim_size, scale),
                             [](std::size_t n, auto&& item) { return map_in_order(n, item); });
}

ComplexGradients complex_ect_smooth_backward(const CellComplex& complex, const NdArray<float>& lin,
                                             const NdArray<float>& grad_output, float scale) {
  // The number of objects is taken from grad_output's first extent.
  return run_complex_backward(ComplexSmooth(complex, lin, grad_output.extent(0), scale), grad_output,
                              [](std::size_t n, auto&& item) { return map_in_order(n, item); });
}

}  // namespace kelvano
