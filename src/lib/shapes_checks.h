// The argument checks of kelvano_shapes: every argument a caller can get wrong is refused with a
// ValueError naming it and what was expected, before any kernel runs. They read the private
// copies of the arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

#include "lib/python.h"
#include "core/ndarray.h"

namespace kelvano::py {

// Every threshold is a number and none is below the one before.
void check_thresholds(const NdArray<float>& lin);

// `batch` has one entry per row of nh.
void check_one_per_node(const NdArray<std::int64_t>& batch, std::size_t n_nodes);

// Every entry of `batch` lies in [0, dim_size).
void check_objects(const NdArray<std::int64_t>& batch, std::uint64_t dim_size);

// The number of objects `batch` names: one more than its largest entry (0 when it is empty);
// no entry may be negative.
std::uint64_t count_objects(const NdArray<std::int64_t>& batch);

// `simplices` has `rows` rows (one per vertex) of indices into the n_nodes rows of nh.
void check_simplices(const NdArray<std::int64_t>& simplices, const char* name, std::size_t rows,
                     std::size_t n_nodes);

// grad_output has `thresholds` x `dirs` cells per object, and at least one object.
void check_upstream(const NdArray<float>& grad_output, std::size_t thresholds, std::size_t dirs);

// A result of these extents, `element_size` bytes each, fits in memory's address range.
void check_result_size(std::initializer_list<std::uint64_t> extents, std::size_t element_size);

}  // namespace kelvano::py
