// The smoothed transforms of images and volumes and their gradients, on the cells, coordinates,
// heights and weights of cubical_ect (cubical.h): a cell of the complex adds
// (-1)^dim * w * s(t, h) at threshold t, with w its weight (1 unweighted), h its height (the
// largest of its vertices') and s the smoothed step of the point transform, 1 / (exp(-(t - h) *
// scale) + 1) in float32. The sums are kept in double and rounded once, so a very large scale
// gives the exact transform away from ties.
//
// As in the exact transform no list of cells is built: per sign pattern, a vertex's net
// contribution is the signed sum of the weights of the cells whose highest vertex it is, and each
// direction is the weighted point transform of the vertices. Along an axis where a direction's
// component is zero both corners of a cell have the same height; the lower one (of lower index)
// is taken as the highest vertex, which decides where the gradient goes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "core/ndarray.h"
#include "core/round_to_float.h"
#include "ect/cubical.h"

namespace kelvano {

// The transform of every image, N x T x D float32, for v (ndim x D, finite) and any lin; weighted
// sums need finite pixels. Sums are added in an order fixed by the image's shape and pixels.
NdArray<float> cubical_ect_smooth(const Pixels& images, const NdArray<float>& v, const NdArray<float>& lin,
                                  Construction construction, bool weighted, float scale);

// Its plan, split as cubical_ect's is (chunks of layers of each image), for the parallel twin.
std::unique_ptr<ImagePlan<double, float>> cubical_smooth_plan(const Pixels& images, const NdArray<float>& v,
                                                              const NdArray<float>& lin, Construction construction,
                                                              bool weighted, float scale);

// The gradients of sum(grad_output * transform) (grad_output N x T x D).
struct CubicalGradients {
  // With respect to the pixel values used as weights, in the images' shape: a cell's weight
  // gradient goes to the pixel that gives it its weight ("top": the largest of the non-zero pixels
  // that contain it; "vertex": the largest of its corners), ties to the lowest index. At a pixel
  // of 0, "top": the weight gradients of the cells it would add rising from 0 (the transform is
  // continuous there); "vertex": 0 (cells appear at once). Zero everywhere unweighted; of no
  // elements when not asked for.
  NdArray<float> images;
  // With respect to the directions (ndim x D), through the heights of the vertex coordinates,
  // summed over the images.
  NdArray<float> v;
};

// `images_gradient` false leaves out the pixels' gradient (directions learnt on fixed images):
// only the vertices of non-zero net then step, without their step sums.
CubicalGradients cubical_ect_smooth_backward(const Pixels& images, const NdArray<float>& v, const NdArray<float>& lin,
                                             const NdArray<float>& grad_output, Construction construction,
                                             bool weighted, float scale, bool images_gradient = true);

// The backward as items: one per chunk of layers of each image (cubical_ect's chunks), then one
// that finishes each image from its chunks. Every item reads the arguments only and returns its
// result, so that they can run on the pool; run_cubical_backward gathers them in one order.
class CubicalBackward {
 public:
  // One chunk of one image: its part of the directions' gradient ([image axis][sorted direction])
  // and, weighted, per sign pattern p and vertex i of the chunk, at [p * vertices + i], the sum
  // over the pattern's directions of the vertex's step sums (the weight gradient, before its
  // sign, of a cell whose highest vertex it is).
  struct ChunkPart {
    std::vector<double> v;
    std::vector<double> vertex_sums;
  };
  // One image finished: its pixel gradient and its direction gradient (ndim x D, in double).
  struct ImagePart {
    NdArray<float> pixels;
    std::vector<double> v;
  };

  virtual ~CubicalBackward() = default;
  virtual std::size_t images() const = 0;
  virtual std::size_t chunks() const = 0;
  // About how long the whole call takes on one thread (see ImagePlan::seconds).
  virtual double seconds() const = 0;
  // An upper bound of a ChunkPart's bytes, to hold a bounded number at once.
  virtual std::size_t part_bytes() const = 0;
  virtual ChunkPart part(std::size_t image, std::size_t chunk) const = 0;
  virtual ImagePart finish(std::size_t image, const ChunkPart* parts) const = 0;
  // The gradients of no image yet, and the place of one image's part in them.
  virtual CubicalGradients make_output() const = 0;
  virtual void place(std::size_t image, const ImagePart& part, CubicalGradients& out) const = 0;
};

std::unique_ptr<CubicalBackward> cubical_backward_plan(const Pixels& images, const NdArray<float>& v,
                                                       const NdArray<float>& lin, const NdArray<float>& grad_output,
                                                       Construction construction, bool weighted, float scale,
                                                       bool images_gradient);

// The items of a backward plan through map(n, item) (which evaluates item(0 .. n - 1) and returns
// their results in order: one after the other, or parallel_map), in batches of images; the
// direction gradients are added in image order and rounded once.
template <class Map>
CubicalGradients run_cubical_backward(const CubicalBackward& plan, Map&& map) {
  constexpr std::size_t kHeldBytes = std::size_t{256} << 20;
  CubicalGradients out = plan.make_output();
  std::vector<double> v(out.v.size(), 0.0);
  const std::size_t chunks = plan.chunks(), n = plan.images();
  const std::size_t batch = std::max<std::size_t>(1, kHeldBytes / std::max<std::size_t>(1, plan.part_bytes() * chunks));
  for (std::size_t first = 0; first < n; first += batch) {
    const std::size_t count = std::min(batch, n - first);
    auto parts = map(count * chunks, [&](std::size_t i) { return plan.part(first + i / chunks, i % chunks); });
    auto images = map(count, [&](std::size_t b) { return plan.finish(first + b, parts.data() + b * chunks); });
    for (std::size_t b = 0; b < count; ++b) {
      plan.place(first + b, images[b], out);
      for (std::size_t q = 0; q < v.size(); ++q) v[q] += images[b].v[q];
    }
  }
  for (std::size_t q = 0; q < v.size(); ++q) out.v.data()[q] = round_to_float(v[q]);
  return out;
}

}  // namespace kelvano
