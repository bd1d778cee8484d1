// The edge and face terms of the graph and mesh transforms. Each simplex (a column of
// `edge_index` or `face`) is taken as a point of the object of its first vertex, at the height of
// its highest vertex, and goes through the point transform.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <source_location>
#include <span>

#include "core/ndarray.h"

namespace kelvano {

enum class TermSign { subtract, add };

// The vertex rows of a simplex in row order: the first two for an edge, all three for a face.
inline constexpr std::array<int, 3> kRowOrder = {0, 1, 2};

// sums = sums - X or sums = sums + X element by element, X the double sums of the point
// transform of the simplices (laid out as node_term_sums lays them out). The height of a simplex
// is an IEEE maxNum of its vertex heights in the order of the vertex rows `order`: a NaN loses
// against a number, and the height is NaN only when every vertex's is.
void add_simplex_sums(NdArray<double>& sums, TermSign sign, const NdArray<float>& nh,
                      const NdArray<std::int64_t>& batch, const NdArray<std::int64_t>& simplices,
                      std::span<const int> order, const char* name, const NdArray<float>& lin,
                      std::uint64_t dim_size, float scale,
                      std::source_location where = std::source_location::current());

// Adds the gradient of a simplex term, given its upstream gradient, to the vertex that gave each
// simplex its height: simplices in ascending order, directions ascending within each, and
// grad[m, j] = term[s, j] + grad[m, j]. That vertex comes from a running maximum over the vertex
// rows in `order`: it starts at the first and moves on only to a strictly greater height (an
// ordered comparison, false against NaN), so ties and NaN stay with the earliest in `order`.
void route_simplex_gradient(NdArray<float>& grad, const NdArray<float>& nh,
                            const NdArray<std::int64_t>& batch,
                            const NdArray<std::int64_t>& simplices, std::span<const int> order,
                            const char* name, const NdArray<float>& lin,
                            const NdArray<float>& grad_output, float scale,
                            std::source_location where = std::source_location::current());

// A copy of a 3-D grad_output with every element's sign bit flipped: the upstream gradient of a
// term that the transform subtracts.
NdArray<float> negated(const NdArray<float>& grad_output);

}  // namespace kelvano
