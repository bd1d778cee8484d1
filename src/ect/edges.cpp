#include "ect/edges.h"

#include <array>
#include <span>

#include "ect/node_sums.h"
#include "ect/points.h"
#include "ect/simplex_terms.h"

namespace kelvano {

namespace {

// An edge's gradient goes to u only when u is strictly higher: a running maximum that starts at
// v sends ties, and a NaN at either end, to the second endpoint.
constexpr std::array<int, 2> kEdgeChoiceOrder = {1, 0};

}  // namespace

NdArray<double> edge_transform_sums(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                                    const NdArray<std::int64_t>& edge_index,
                                    const NdArray<float>& lin, std::uint64_t dim_size, float scale) {
  auto sums = node_term_sums(nh, batch, lin, dim_size, scale, StepTerm::step);
  add_simplex_sums(sums, TermSign::subtract, nh, batch, edge_index, std::span(kRowOrder).first<2>(),
                   "edge_index", lin, dim_size, scale);
  return sums;
}

// With no edge, the sums are the point transform's, and so are their rounded values.
NdArray<float> ect_edges_forward(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                                 const NdArray<std::int64_t>& edge_index,
                                 const NdArray<float>& lin, std::uint64_t dim_size, float scale) {
  return rounded_transform(edge_transform_sums(nh, batch, edge_index, lin, dim_size, scale),
                           dim_size, lin.extent(0), nh.extent(1));
}

// The transform subtracts the edge term, so its upstream gradient is the negated one; the sum of
// each node's gradient starts with its node term and takes the edges in ascending order.
NdArray<float> ect_edges_backward(const NdArray<float>& nh, const NdArray<std::int64_t>& batch,
                                  const NdArray<std::int64_t>& edge_index,
                                  const NdArray<float>& lin, const NdArray<float>& grad_output,
                                  float scale) {
  auto grad = ect_points_backward(nh, batch, lin, grad_output, scale);
  route_simplex_gradient(grad, nh, batch, edge_index, kEdgeChoiceOrder, "edge_index", lin,
                         negated(grad_output), scale);
  return grad;
}

}  // namespace kelvano
