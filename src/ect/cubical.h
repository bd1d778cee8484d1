// Exact transforms of images and voxel volumes, without lists of cells: the transform by
// directions (cubical_ect, counts or weighted sums) and the Euler characteristic curve of the
// intensity filtration (image_ecc).
//
// The grid. Array axis k is coordinate k; the image is centred and scaled by 1 / max(n_k). In the
// "top" construction every non-zero pixel is a closed unit square (cube) and the vertices are the
// pixel corners, at (c_k - n_k / 2) / max(n) for c_k = 0 .. n_k; in the "vertex" construction every
// non-zero pixel is a vertex, at (p_k - (n_k - 1) / 2) / max(n), and a cell of the pixel grid is in
// the complex when all of its corners are. A vertex's height is node_heights' (x0 * v0, then one
// fma per further coordinate), a cell's the largest of its vertices', and a cell counts at
// threshold t when its height is <= t, with sign (-1)^dim and, weighted, its weight: "top", the
// largest value of the non-zero pixels that contain it; "vertex", the largest value of its corners.
//
// Why no cell lists are needed: float32 rounding, and so the fma chain, is monotone in each
// coordinate, so the highest vertex of an axis-aligned cell is its corner that lies upward along
// every axis whose direction component is >= 0 (a zero component gives equal heights either way).
// For each of the 2^ndim sign patterns, each vertex's net contribution (the signed weights of the
// cells whose highest vertex it is) is found once from the grid, and each direction of that pattern
// is then one weighted histogram of those vertices' threshold indices, followed by running sums
// over the thresholds. Memory stays proportional to a slab of the image.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>

#include "core/ndarray.h"

namespace kelvano {

enum class Construction : std::uint8_t { top, vertex };

// The pixels of a batch of images (N x n0 x n1) or volumes (N x n0 x n1 x n2), of one of the pixel
// types (bool images as their bytes 0 and 1), in any memory order.
using Pixels = std::variant<NdArray<std::uint8_t>, NdArray<std::uint16_t>, NdArray<float>, NdArray<double>>;

// The extents of an image (2 or 3 of them, each >= 1) as the kernels take them.
using ImageShape = std::span<const std::uint64_t>;

// The number of vertices of the grid of an image of `shape`, and the number of cells of the whole
// grid (every cell, whether in the complex or not: a bound of every count), UINT64_MAX when it does
// not fit 64 bits.
std::uint64_t cubical_vertex_count(ImageShape shape, Construction construction);
std::uint64_t cubical_cell_count(ImageShape shape, Construction construction);

// The float32 vertex coordinates, (vertices, ndim), in C order of the vertex grid.
NdArray<float> cubical_coordinates(ImageShape shape, Construction construction);

// The transform of every image, N x T x D, for v (ndim x D, finite) and non-decreasing lin: int32
// counts (Acc = std::int32_t) or double sums of the weights (Acc = double). A pixel is in the
// shape when it is non-zero; counts need a grid of at most 2^31 - 1 cells, sums finite pixels.
// Sums are added in an order fixed by the image's shape alone. With Out = float the result holds
// them rounded to float32 (for feature matrices of that type, without a second pass).
template <class Acc, class Out = Acc>
NdArray<Out> cubical_ect(const Pixels& images, const NdArray<float>& v, const NdArray<float>& lin,
                         Construction construction);

// The Euler characteristic curve of the sublevel filtration of the whole grid by intensity, N x T:
// "top", a pixel is its closed square (cube) at its value and a lower cell takes the least value of
// the pixels that contain it; "vertex", a cell takes the largest value of its corners. A cell
// counts at t when its value (compared in double) is <= t. No pixel may be NaN.
NdArray<std::int32_t> image_ecc(const Pixels& images, const NdArray<float>& lin, Construction construction);

// The work of one call as items: each item is a chunk of layers (along the first axis) of one
// image, or of one window of directions of it (a "group"), and returns a partial histogram (or
// partial sums, Acc); the partials of a group are added in chunk order, finished into the group's
// part of the result (of type Out) and placed. The split depends on the arguments' shapes only,
// so the result is the same whether the items run one after the other or on the pool.
template <class Acc, class Out = Acc>
class ImagePlan {
 public:
  virtual ~ImagePlan() = default;
  std::size_t items() const { return groups_ * chunks_; }
  // The items of group g are g * chunks() .. (g + 1) * chunks() - 1.
  std::size_t chunks() const { return chunks_; }
  // The size of one partial.
  virtual std::size_t partial_bytes() const = 0;
  // About how long the whole call takes on one thread (a model of its work, not a measurement),
  // so that the parallel twin wakes no more workers than that keeps busy.
  virtual double seconds() const = 0;
  virtual NdArray<Acc> partial(std::size_t item) const = 0;
  virtual NdArray<Out> make_output() const = 0;
  virtual NdArray<Out> finish(std::size_t group, const NdArray<Acc>& sum) const = 0;
  // Copies a finished part into the result; every element of the result is placed once.
  virtual void place(std::size_t group, const NdArray<Out>& part, NdArray<Out>& out) const = 0;

 protected:
  std::size_t groups_ = 0, chunks_ = 1;
};

// sum += part, element by element (both of the same size).
template <class Acc>
void add_partial(NdArray<Acc>& sum, const NdArray<Acc>& part);

// The items of a plan one after the other, on the calling thread.
template <class Acc, class Out>
NdArray<Out> run_plan(const ImagePlan<Acc, Out>& plan) {
  auto out = plan.make_output();
  const std::size_t chunks = plan.chunks();
  for (std::size_t first = 0; first < plan.items(); first += chunks) {
    auto sum = plan.partial(first);
    for (std::size_t c = 1; c < chunks; ++c) add_partial(sum, plan.partial(first + c));
    plan.place(first / chunks, plan.finish(first / chunks, sum), out);
  }
  return out;
}

// The plans behind cubical_ect and image_ecc, whose arguments they keep references to.
template <class Acc, class Out = Acc>
std::unique_ptr<ImagePlan<Acc, Out>> cubical_ect_plan(const Pixels& images, const NdArray<float>& v,
                                                 const NdArray<float>& lin, Construction construction);
std::unique_ptr<ImagePlan<std::int32_t>> image_ecc_plan(const Pixels& images, const NdArray<float>& lin,
                                                        Construction construction);

}  // namespace kelvano
