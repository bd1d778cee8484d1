// Parallel twins of the smoothed edge and face transforms. A cell of these transforms, and an
// entry of their gradients, depends on its own direction's heights only, and the sequential
// kernels give it the same bits whichever other directions share the call. So a work item is the
// sequential kernel itself on a window of directions (those of partials.h): its columns of nh
// (and of grad_output) copied, every node, edge and face in the sequential order, and its
// result's columns placed into the output. The result is the sequential one for any split.
#include "ect/edges.h"
#include "ect/faces.h"
#include "parallel/parallel_kernels.h"
#include "parallel/partials.h"

namespace kelvano {

namespace {

// forward(the columns of nh of one window of directions), placed into the dim_size x T x D
// result.
template <class Forward>
NdArray<float> forward_on_windows(const NdArray<float>& nh, std::uint64_t dim_size, std::size_t thresholds,
                                  Forward forward) {
  return map_windows(
      DirectionWindows(nh.extent(1)),
      [&](std::size_t j0, std::size_t width) { return forward(last_axis_window(nh, j0, width)); },
      [&] { return NdArray<float>::zeros({dim_size, thresholds, nh.extent(1)}); });
}

// backward(the window's columns of nh, and of grad_output), placed into the N x D gradient.
template <class Backward>
NdArray<float> backward_on_windows(const NdArray<float>& nh, const NdArray<float>& grad_output,
                                   Backward backward) {
  return map_windows(
      DirectionWindows(nh.extent(1)),
      [&](std::size_t j0, std::size_t width) {
        return backward(last_axis_window(nh, j0, width), last_axis_window(grad_output, j0, width));
      },
      [&] { return NdArray<float>::zeros({nh.extent(0), nh.extent(1)}); });
}

}  // namespace

NdArray<float> ect_edges_forward_parallel(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                                          const NdArray<std::int64_t>& edge_index, const NdArray<float>& lin,
                                          std::uint64_t dim_size, float scale) {
  return forward_on_windows(nh, dim_size, lin.extent(0), [&](const NdArray<float>& window) {
    return ect_edges_forward(window, batch, edge_index, lin, dim_size, scale);
  });
}

NdArray<float> ect_edges_backward_parallel(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                                           const NdArray<std::int64_t>& edge_index, const NdArray<float>& lin,
                                           const NdArray<float>& grad_output, float scale) {
  return backward_on_windows(nh, grad_output, [&](const NdArray<float>& window, const NdArray<float>& upstream) {
    return ect_edges_backward(window, batch, edge_index, lin, upstream, scale);
  });
}

NdArray<float> ect_faces_forward_parallel(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                                          const NdArray<std::int64_t>& edge_index,
                                          const NdArray<std::int64_t>& face, const NdArray<float>& lin,
                                          std::uint64_t dim_size, float scale) {
  return forward_on_windows(nh, dim_size, lin.extent(0), [&](const NdArray<float>& window) {
    return ect_faces_forward(window, batch, edge_index, face, lin, dim_size, scale);
  });
}

NdArray<float> ect_faces_backward_parallel(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                                           const NdArray<std::int64_t>& edge_index,
                                           const NdArray<std::int64_t>& face, const NdArray<float>& lin,
                                           const NdArray<float>& grad_output, float scale) {
  return backward_on_windows(nh, grad_output, [&](const NdArray<float>& window, const NdArray<float>& upstream) {
    return ect_faces_backward(window, batch, edge_index, face, lin, upstream, scale);
  });
}

}  // namespace kelvano
