#include "ect/faces.h"

#include <array>

#include "ect/edges.h"
#include "ect/simplex_terms.h"

namespace kelvano {

namespace {

// A running maximum in vertex order a, b, c: ties go to the earliest vertex.
constexpr std::array<int, 3> kFaceChoiceOrder = {0, 1, 2};

}  // namespace

// Nodes minus edges is the edge transform itself; the faces are added to it, so every cell is
// (V - W) + X in that order and every edge check runs before a face is read.
NdArray<float> ect_faces_forward(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                                 const NdArray<std::int64_t>& edge_index,
                                 const NdArray<std::int64_t>& face, const NdArray<float>& lin,
                                 std::uint64_t dim_size, float scale) {
  auto out = ect_edges_forward(nh, batch, edge_index, lin, dim_size, scale);
  add_simplex_transform(out, TermSign::add, nh, batch, face, 3, "face", lin, dim_size, scale);
  return out;
}

// Each node's gradient sums its node term, then its edge terms, then its face terms; the face
// term is added, so its upstream gradient is taken as given.
NdArray<float> ect_faces_backward(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                                  const NdArray<std::int64_t>& edge_index,
                                  const NdArray<std::int64_t>& face, const NdArray<float>& lin,
                                  const NdArray<float>& grad_output, float scale) {
  auto grad = ect_edges_backward(nh, batch, edge_index, lin, grad_output, scale);
  route_simplex_gradient(grad, nh, batch, face, kFaceChoiceOrder, "face", lin, grad_output,
                         scale);
  return grad;
}

}  // namespace kelvano
