// The argument checks of kelvano_shapes: every argument a caller can get wrong is refused with a
// ValueError naming it and what was expected, before any kernel runs. They read the private
// copies of the arguments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

#include "lib/convert.h"
#include "lib/python.h"
#include "core/ndarray.h"
#include "ect/cubical.h"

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

// The extents of each image of a batch (all but the first of `images`), each at least 1.
std::vector<std::uint64_t> image_shape(const PixelArrayArg& images);

// v has one row per image axis and holds finite values only.
void check_directions(const NdArray<float>& v, std::size_t ndim);

// The grid of an image of `shape` has at most 2^31 - 1 cells, so that no int32 count overflows.
void check_cells_fit(const std::vector<std::uint64_t>& shape, Construction construction);

// What the pixels of a call must be: finite (weighted sums), or numbers (intensities).
enum class PixelRule { finite, not_nan };
void check_pixels(const Pixels& images, PixelRule rule);

// A construction given by its code: 0 "top", 1 "vertex".
Construction construction_of(std::uint64_t code);

}  // namespace kelvano::py
