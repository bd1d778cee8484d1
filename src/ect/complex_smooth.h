// The smoothed transform of complexes given by their cells (exact.h's CellComplex) and its
// gradients: per object, threshold t and direction, the sum over the cells (vertices included) of
// (-1)^dim * w * s(t, h), with w the cell's weight (1 where none is given), h its height (the
// IEEE maxNum of its vertices' heights, as in exact_ect) and s the smoothed step of the point
// transform. The sums are kept in double and rounded once.
//
// No cell goes through the step loops itself: for each direction, a vertex's net contribution is
// the signed sum of the weights of the cells whose highest vertex it is, and the transform is the
// weighted point transform of the vertices (one step per vertex instead of one per cell). The
// highest vertex of a cell is the one of greatest height, a NaN losing against a number and ties
// going to the lowest vertex index; it receives the cell's height gradient. A cell belongs to the
// object of its first vertex: one whose vertices lie in several objects is a node of its own, at
// its height, in that object.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/integers.h"
#include "core/ndarray.h"
#include "ect/exact.h"
#include "ect/step_loops.h"

namespace kelvano {

// The gradients of sum(grad_output * transform).
struct ComplexGradients {
  NdArray<float> nh;                            // N x D: with respect to the vertex heights
  NdArray<double> vertex_weights;               // N: with respect to the vertices' weights
  std::vector<NdArray<double>> family_weights;  // one per family of cells, one entry per cell
};

// The work of a call in blocks of kComplexBlock consecutive directions: each block is computed from
// the complex alone, so the blocks can run on the pool, and the sums over directions of the weight
// gradients are added block after block in one order.
class ComplexSmooth {
 public:
  static constexpr std::size_t kComplexBlock = 16;

  // Validates what the blocks index (check_cells; objects: the transform's dim_size, or
  // grad_output's first extent), raising a Failure.
  ComplexSmooth(const CellComplex& complex, const NdArray<float>& lin, std::uint64_t objects, float scale);

  std::size_t blocks() const { return ceil_div(n_dirs_, kComplexBlock); }
  std::size_t first(std::size_t block) const { return block * kComplexBlock; }
  std::size_t width(std::size_t block) const { return std::min(kComplexBlock, n_dirs_ - first(block)); }

  // The forward's sums of one block, objects x width x T.
  NdArray<double> forward(std::size_t block) const;
  // The transform, objects x T x D, without blocks.
  NdArray<float> make_transform() const;
  void place(std::size_t block, const NdArray<double>& sums, NdArray<float>& out) const;

  // One block of the gradients: the heights' columns of the block, and the sums over the block's
  // directions of the weight gradients.
  struct Gradient {
    NdArray<float> nh;
    std::vector<double> vertices;
    std::vector<std::vector<double>> families;
  };
  Gradient backward(std::size_t block, const NdArray<float>& grad_output) const;
  ComplexGradients make_gradients() const;
  // Places the block's heights gradient and adds its weight gradients (blocks in order).
  void add(std::size_t block, const Gradient& part, ComplexGradients& out) const;

  std::size_t forward_bytes() const;
  std::size_t backward_bytes() const;
  // About how long each takes on one thread (a model of the work: a step per vertex, direction and
  // threshold, and the highest vertex of each cell in each direction), for the parallel twins.
  double forward_seconds() const;
  double backward_seconds() const;

 private:
  // A cell whose vertices lie in more than one object: its family and column.
  struct Joining {
    std::size_t family, cell;
  };
  // The nodes of the joining cells in one block: their heights (rows of `width`), highest
  // vertices, signed weights and objects.
  struct JoiningNodes {
    std::vector<float> heights;
    std::vector<std::size_t> top;
    std::vector<double> weights;
    std::vector<std::int64_t> objects;
  };

  // nets[i * width + j]: vertex i's net contribution in direction j of the block, from itself and
  // the cells that do not join objects.
  std::vector<double> nets(std::size_t block) const;
  JoiningNodes joining_nodes(std::size_t block) const;
  // Which cells of a family join objects (null: none of the complex does).
  const std::vector<bool>* joins(std::size_t family) const;

  const CellComplex& complex_;
  const ContiguousRows<float> rows_;
  const NdArray<float>& lin_;
  OwnedThresholdBounds bounds_;
  std::uint64_t objects_;
  std::size_t n_nodes_, n_dirs_;
  float scale_;
  std::vector<Joining> joining_;
  // Per family, whether each cell is among the joining ones (empty when none is).
  std::vector<std::vector<bool>> joins_;
};

// The blocks of `plan` through map(n, item) (one after the other, or parallel_map), in runs of a
// bounded size; the results are placed, and the weight gradients added, in block order.
template <class Map>
NdArray<float> run_complex_forward(const ComplexSmooth& plan, Map&& map) {
  constexpr std::size_t kHeldBytes = std::size_t{256} << 20;
  auto out = plan.make_transform();
  const std::size_t run = std::max<std::size_t>(1, kHeldBytes / std::max<std::size_t>(1, plan.forward_bytes()));
  for (std::size_t first = 0; first < plan.blocks(); first += run) {
    const std::size_t count = std::min(run, plan.blocks() - first);
    auto parts = map(count, [&](std::size_t i) { return plan.forward(first + i); });
    for (std::size_t i = 0; i < count; ++i) plan.place(first + i, parts[i], out);
  }
  return out;
}

template <class Map>
ComplexGradients run_complex_backward(const ComplexSmooth& plan, const NdArray<float>& grad_output, Map&& map) {
  constexpr std::size_t kHeldBytes = std::size_t{256} << 20;
  auto out = plan.make_gradients();
  const std::size_t run = std::max<std::size_t>(1, kHeldBytes / std::max<std::size_t>(1, plan.backward_bytes()));
  for (std::size_t first = 0; first < plan.blocks(); first += run) {
    const std::size_t count = std::min(run, plan.blocks() - first);
    auto parts = map(count, [&](std::size_t i) { return plan.backward(first + i, grad_output); });
    for (std::size_t i = 0; i < count; ++i) plan.add(first + i, parts[i], out);
  }
  return out;
}

// On the calling thread.
NdArray<float> complex_ect_smooth(const CellComplex& complex, const NdArray<float>& lin, std::uint64_t dim_size,
                                  float scale);
ComplexGradients complex_ect_smooth_backward(const CellComplex& complex, const NdArray<float>& lin,
                                             const NdArray<float>& grad_output, float scale);

}  // namespace kelvano
