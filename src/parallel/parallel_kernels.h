// The multi-threaded twins of the point, channel, edge, face, counting and exact kernels, and
// the batch pipeline.
// Each returns, for any worker count, exactly the bits of its sequential computation.
#pragma once

#include <cstdint>

#include "ect/cubical.h"
#include "ect/complex_smooth.h"
#include "ect/cubical_smooth.h"
#include "ect/exact.h"
#include "core/ndarray.h"

namespace kelvano {

NdArray<float> ect_points_forward_parallel(const NdArray<float>& nh,
                                           const NdArray<std::int64_t>& batch,
                                           const NdArray<float>& lin, std::uint64_t dim_size,
                                           float scale);

NdArray<float> ect_points_backward_parallel(const NdArray<float>& nh,
                                            const NdArray<std::int64_t>& batch,
                                            const NdArray<float>& lin,
                                            const NdArray<float>& grad_output, float scale);

NdArray<float> ect_channels_forward_parallel(const NdArray<float>& nh,
                                             const NdArray<std::int64_t>& batch,
                                             const NdArray<std::int64_t>& channels,
                                             const NdArray<float>& lin, std::uint64_t dim_size,
                                             std::uint64_t max_channels, float scale);

// Counts nh (N x D) in tiles of node ranges times direction ranges and adds each tile's
// whole-number counts, capped at kExactCount, in item order before finish_counts forms the running
// sums. For example, N = 2^20 and D = 1024 give 2^30 heights, so 32 items: 4 direction ranges of
// 256 and 8 node ranges of 131072 nodes.
NdArray<float> fast_ect_parallel(const NdArray<float>& nh, std::uint64_t resolution);

// batch is checked against N and dim_size only when D > 0, since with no direction no item runs. A
// node range holds counts for every group its nodes meet, so the ranges are halved until all
// partials fit the budget.
NdArray<float> fast_ect_batched_parallel(const NdArray<float>& nh,
                                         const NdArray<std::int64_t>& batch,
                                         std::uint64_t dim_size, std::uint64_t resolution);

// The edge and face transforms and their gradients.
NdArray<float> ect_edges_forward_parallel(const NdArray<float>& nh,
                                          const NdArray<std::int64_t>& batch,
                                          const NdArray<std::int64_t>& edge_index,
                                          const NdArray<float>& lin, std::uint64_t dim_size,
                                          float scale);

// Each window of directions runs ect_edges_backward on its own copied columns of nh and
// grad_output, and its columns are placed into the N x D gradient.
NdArray<float> ect_edges_backward_parallel(const NdArray<float>& nh,
                                           const NdArray<std::int64_t>& batch,
                                           const NdArray<std::int64_t>& edge_index,
                                           const NdArray<float>& lin,
                                           const NdArray<float>& grad_output, float scale);

NdArray<float> ect_faces_forward_parallel(const NdArray<float>& nh,
                                          const NdArray<std::int64_t>& batch,
                                          const NdArray<std::int64_t>& edge_index,
                                          const NdArray<std::int64_t>& face,
                                          const NdArray<float>& lin, std::uint64_t dim_size,
                                          float scale);

// Works like the edge gradient, with face also passed to every window's sequential call.
NdArray<float> ect_faces_backward_parallel(const NdArray<float>& nh,
                                           const NdArray<std::int64_t>& batch,
                                           const NdArray<std::int64_t>& edge_index,
                                           const NdArray<std::int64_t>& face,
                                           const NdArray<float>& lin,
                                           const NdArray<float>& grad_output, float scale);

// Turns the complex into cells with cells_of and counts int32 values per window of directions. If
// a window would be too wide for the threshold grid, the sequential complex_ect is used instead.
NdArray<std::int32_t> exact_ect_parallel(const Complex& complex, const NdArray<float>& lin,
                                         std::uint64_t dim_size);

// complex_ect on the pool: int32 counts (Acc = std::int32_t) or double sums of the weights.
template <class Acc>
NdArray<Acc> complex_ect_parallel(const CellComplex& complex, const NdArray<float>& lin, std::uint64_t dim_size);

// cubical_ect and image_ecc on the pool.
template <class Acc, class Out = Acc>
NdArray<Out> cubical_ect_parallel(const Pixels& images, const NdArray<float>& v, const NdArray<float>& lin,
                                  Construction construction);
// Runs the image_ecc plan in runs of items whose held partials stay near 256 MiB. The chunks of
// one image are summed in item order, and the output is allocated on first placement and zeroed on
// the workers.
NdArray<std::int32_t> image_ecc_parallel(const Pixels& images, const NdArray<float>& lin, Construction construction);

// The smoothed transforms of complexes, images and volumes and their gradients on the pool.
NdArray<float> complex_ect_smooth_parallel(const CellComplex& complex, const NdArray<float>& lin,
                                           std::uint64_t dim_size, float scale);
// The plan takes its dim_size from grad_output.extent(0), and the worker count comes from the
// plan's backward_seconds estimate.
ComplexGradients complex_ect_smooth_backward_parallel(const CellComplex& complex, const NdArray<float>& lin,
                                                      const NdArray<float>& grad_output, float scale);
NdArray<float> cubical_ect_smooth_parallel(const Pixels& images, const NdArray<float>& v, const NdArray<float>& lin,
                                           Construction construction, bool weighted, float scale);
// images_gradient is passed through to cubical_backward_plan unchanged.
CubicalGradients cubical_ect_smooth_backward_parallel(const Pixels& images, const NdArray<float>& v,
                                                      const NdArray<float>& lin, const NdArray<float>& grad_output,
                                                      Construction construction, bool weighted, float scale,
                                                      bool images_gradient = true);

// Uses one item per cloud of x (clouds x points). Each item's node_heights result fills that
// cloud's points x dirs slice of the output.
NdArray<float> node_heights_batch_parallel(const NdArray<float>& x, const NdArray<float>& v);

// The threshold grid is built once from radius and resolution. Each cloud is then one object (an
// all-zero batch), and its heights exist only inside its item, so the output is clouds x
// resolution x dirs.
NdArray<float> ect_batch_parallel(const NdArray<float>& x, const NdArray<float>& v, float radius,
                                  std::uint64_t resolution, float scale);

}  // namespace kelvano
