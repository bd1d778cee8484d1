#include "ect/faces.h"

#include <array>

#include "ect/edges.h"
#include "ect/node_sums.h"
#include "ect/simplex_terms.h"

namespace kelvano {

namespace {

// A running maximum in vertex order a, b, c: ties go to the earliest vertex.
constexpr std::array<int, 3> kFaceChoiceOrder = {0, 1, 2};

}  // namespace

// Nodes minus edges are the edge transform's sums; the faces are added to them, so every cell is
// (V - W) + X in double, rounded once, and every edge check runs before a face is read.
NdArray<float> ect_faces_forward(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                                 const NdArray<std::int64_t>& edge_index,
                                 const NdArray<std::int64_t>& face, const NdArray<float>& lin,
                                 std::uint64_t dim_size, float scale) {
  auto sums = edge_transform_sums(nh, batch, edge_index, lin, dim_size, scale);
  add_simplex_sums(sums, TermSign::add, nh, batch, face, kRowOrder, "face", lin, dim_size, scale);
  return rounded_transform(sums, dim_size, lin.extent(0), nh.extent(1));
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
