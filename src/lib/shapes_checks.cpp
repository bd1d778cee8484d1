/*
 * Validates converted kelvano_shapes inputs before any kernel runs: thresholds, batch labels,
 * simplex index arrays, upstream gradients, result sizes, image shapes, direction matrices, cell
 * counts, the construction code and pixel values. Each check reads NdArray data that has already
 * been converted. At the first violation, it sets a ValueError naming the offending entry, its
 * index and its value, then throws ErrorSet. count_objects derives an object count from batch.
 * check_objects instead tests batch against a count that was given.
 */
#include "lib/shapes_checks.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <string>
#include <type_traits>
#include <variant>

namespace kelvano::py {

namespace {

// The ValueError is set before the throw, so the entry function only has to release what it holds
// and return NULL.
[[noreturn, gnu::cold]] void raise_value_error(const std::string& message) {
  PyErr_SetString(PyExc_ValueError, message.c_str());
  throw ErrorSet{};
}

// Example: entry("batch", 3, -1) gives "batch[3]=-1".
std::string entry(const char* name, std::size_t i, std::int64_t value) {
  return std::string(name) + "[" + std::to_string(i) + "]=" + std::to_string(value);
}

// The shortest text that reads back as the same float32.
std::string threshold(const NdArray<float>& lin, std::size_t k) {
  char text[32];
  // Nine significant digits always suffice for a float32 to read back exactly.
  std::snprintf(text, sizeof text, "%.9g", static_cast<double>(lin(k)));
  return "lin[" + std::to_string(k) + "]=" + text;
}

}  // namespace

void check_thresholds(const NdArray<float>& lin) {
  for (std::size_t k = 0; k < lin.extent(0); ++k) {
    // NaN is tested first because every comparison with NaN is false, so the order test alone
    // would let it through.
    if (std::isnan(lin(k))) raise_value_error("lin must not hold NaN, but " + threshold(lin, k));
    // Equal neighbours pass. Example: lin = [0, 2, 1] gives "lin must be non-decreasing, but
    // lin[2]=1 is below lin[1]=2".
    if (k > 0 && lin(k) < lin(k - 1)) {
      raise_value_error("lin must be non-decreasing, but " + threshold(lin, k) + " is below " +
                        threshold(lin, k - 1));
    }
  }
}

void check_one_per_node(const NdArray<std::int64_t>& batch, std::size_t n_nodes) {
  if (batch.extent(0) != n_nodes) {
    raise_value_error("batch must have one entry per row of nh (" + std::to_string(n_nodes) +
                      "), not " + std::to_string(batch.extent(0)));
  }
}

void check_objects(const NdArray<std::int64_t>& batch, std::uint64_t dim_size) {
  for (std::size_t i = 0; i < batch.extent(0); ++i) {
    // The negative test comes before the cast, which would otherwise turn -1 into a huge value.
    // Example: dim_size 2 and batch[4]=2 gives "batch[4]=2 is out of range [0, 2)".
    if (batch(i) < 0 || static_cast<std::uint64_t>(batch(i)) >= dim_size) {
      raise_value_error(entry("batch", i, batch(i)) + " is out of range [0, " +
                        std::to_string(dim_size) + ")");
    }
  }
}

std::uint64_t count_objects(const NdArray<std::int64_t>& batch) {
  std::uint64_t objects = 0;
  for (std::size_t i = 0; i < batch.extent(0); ++i) {
    // The count is one more than the largest label, and an empty batch gives 0. Example: [0, 0, 2]
    // gives 3, with label 1 counted though unused.
    if (batch(i) < 0) raise_value_error(entry("batch", i, batch(i)) + " is negative");
    objects = std::max(objects, static_cast<std::uint64_t>(batch(i)) + 1);
  }
  return objects;
}

void check_simplices(const NdArray<std::int64_t>& simplices, const char* name, std::size_t rows,
                     std::size_t n_nodes) {
  // The array must be (rows, simplices). Example: a (5, 2) array where 2 rows are expected gets
  // the hint to pass name.T.
  if (simplices.extent(0) != rows) {
    std::string message = std::string(name) + " must have " + std::to_string(rows) +
                          " rows (one per vertex), not " + std::to_string(simplices.extent(0));
    // Mesh and graph libraries hold one simplex per row: say how to pass such an array.
    if (simplices.extent(1) == rows) {
      message += "; an array of one simplex per row goes in transposed: pass " +
                 std::string(name) + ".T";
    }
    raise_value_error(message);
  }
  // A branch-free pass finds whether any index is out of range (a negative one is a huge
  // unsigned one); only then is the first one looked for, in column order.
  std::uint64_t largest = 0;
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t s = 0; s < simplices.extent(1); ++s) {
      // The cast maps a negative index such as -1 to 2^64 - 1, so a single maximum catches both
      // bounds.
      largest = std::max(largest, static_cast<std::uint64_t>(simplices(r, s)));
    }
  }
  if (largest < n_nodes) return;
  // Scanning column by column reports the first simplex holding a bad vertex, at its lowest row.
  for (std::size_t s = 0; s < simplices.extent(1); ++s) {
    for (std::size_t r = 0; r < rows; ++r) {
      const std::int64_t vertex = simplices(r, s);
      if (vertex < 0 || static_cast<std::uint64_t>(vertex) >= n_nodes) {
        raise_value_error(std::string(name) + "[" + std::to_string(r) + ", " + std::to_string(s) +
                          "]=" + std::to_string(vertex) + " is out of range [0, " +
                          std::to_string(n_nodes) + "): nh has " + std::to_string(n_nodes) +
                          " rows");
      }
    }
  }
}

void check_upstream(const NdArray<float>& grad_output, std::size_t thresholds, std::size_t dirs) {
  // objects must be at least 1, while the other two extents must match exactly.
  if (grad_output.extent(0) == 0 || grad_output.extent(1) != thresholds ||
      grad_output.extent(2) != dirs) {
    raise_value_error("grad_output must have shape (objects, " + std::to_string(thresholds) +
                      ", " + std::to_string(dirs) +
                      ") with objects >= 1, one row per threshold and one column per direction, "
                      "not (" +
                      std::to_string(grad_output.extent(0)) + ", " +
                      std::to_string(grad_output.extent(1)) + ", " +
                      std::to_string(grad_output.extent(2)) + ")");
  }
}

void check_result_size(std::initializer_list<std::uint64_t> extents, std::size_t element_size) {
  // bytes starts at the element size and is multiplied by each non-zero extent. Example: extents
  // {0, 2^62} of 4-byte elements overflow 2^64 and are refused, though the array would be empty.
  std::uint64_t bytes = element_size;
  std::string shape;
  bool fits = true;
  for (std::uint64_t extent : extents) {
    // As for NumPy, the non-zero extents must fit even when another one is zero.
    if (extent != 0) fits = fits && !__builtin_mul_overflow(bytes, extent, &bytes);
    shape += (shape.empty() ? "" : " x ") + std::to_string(extent);
  }
  // Even without overflow, the byte count must not exceed PTRDIFF_MAX.
  if (!fits || bytes > static_cast<std::uint64_t>(std::numeric_limits<std::ptrdiff_t>::max())) {
    raise_value_error("the result of " + shape +
                      " elements is too large: its non-zero extents span more bytes than an "
                      "array can address, as NumPy counts them");
  }
}

// Axis 0 is left out of the returned shape and may be zero. Every later axis must be at least 1,
// e.g. (4, 0, 3) is refused.
std::vector<std::uint64_t> image_shape(const PixelArrayArg& images) {
  std::vector<std::uint64_t> shape;
  bool empty = false;
  std::string text;
  for (int a = 0; a < images.ndim(); ++a) {
    text += (a == 0 ? "(" : ", ") + std::to_string(images.extent(a));
    if (a > 0) {
      shape.push_back(images.extent(a));
      empty = empty || images.extent(a) == 0;
    }
  }
  if (empty) raise_value_error("images must have at least one pixel along each axis, not shape " + text + ")");
  return shape;
}

void check_directions(const NdArray<float>& v, std::size_t ndim) {
  // v has one row per image axis, so with 2-d images v must have 2 rows, whatever its column
  // count.
  if (v.extent(0) != ndim) {
    raise_value_error("v must have one row per axis of the images (" + std::to_string(ndim) + "), not " +
                      std::to_string(v.extent(0)));
  }
  for (std::size_t k = 0; k < v.extent(0); ++k) {
    for (std::size_t j = 0; j < v.extent(1); ++j) {
      if (!std::isfinite(v(k, j))) {
        char text[32];
        std::snprintf(text, sizeof text, "%.9g", static_cast<double>(v(k, j)));
        raise_value_error("v must be finite, but v[" + std::to_string(k) + ", " + std::to_string(j) + "]=" + text);
      }
    }
  }
}

void check_cells_fit(const std::vector<std::uint64_t>& shape, Construction construction) {
  // The count is compared against the int32 maximum. A count equal to the uint64 maximum is
  // reported as "2^64 or more".
  const std::uint64_t cells = cubical_cell_count({shape.data(), shape.size()}, construction);
  if (cells > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    std::string pixels;
    for (std::uint64_t n : shape) pixels += (pixels.empty() ? "" : " x ") + std::to_string(n);
    const std::string count = cells == std::numeric_limits<std::uint64_t>::max() ? "2^64 or more" : std::to_string(cells);
    raise_value_error("images of " + pixels + " pixels span a grid of " + count +
                      " cells, more than int32 counts can hold (2147483647)");
  }
}

namespace {

template <class T>
void check_pixel_values(const NdArray<T>& images, PixelRule rule) {
  if constexpr (std::is_floating_point_v<T>) {
    // A branch-free pass over the dense copy finds whether any value breaks the rule (x - x is 0
    // for a finite x only, x == x fails for NaN only); only then is the first one looked for, in
    // row-major order.
    std::size_t broken = 0;
    const T* data = images.data();
    if (rule == PixelRule::finite) {
      // Both tests add 0 or 1 per element without branching. x - x is NaN for an infinity or a
      // NaN, so that sum counts exactly the non-finite values.
      for (std::size_t i = 0; i < images.size(); ++i) broken += !(data[i] - data[i] == T{0});
    } else {
      for (std::size_t i = 0; i < images.size(); ++i) broken += !(data[i] == data[i]);
    }
    if (broken == 0) return;
    const View<const T> all = images.view();
    const int ndim = all.ndim;
    for (std::size_t i = 0; i < all.size(); ++i) {
      // Row-major position i, read through the strides (the copy may be column-major).
      std::size_t rest = i, index[kMaxDims] = {};
      std::ptrdiff_t at = 0;
      for (int a = ndim; a-- > 0;) {
        index[a] = rest % all.extent[a];
        rest /= all.extent[a];
        at += static_cast<std::ptrdiff_t>(index[a]) * all.stride[a];
      }
      const T value = all.data[at];
      // The rule is tested again per element through the strided view, to find the first offender.
      if (rule == PixelRule::finite ? std::isfinite(value) : !std::isnan(value)) continue;
      std::string where;
      for (int a = 0; a < ndim; ++a) where += (a == 0 ? "" : ", ") + std::to_string(index[a]);
      char text[32];
      // Seventeen significant digits print a double, or a widened float, exactly.
      std::snprintf(text, sizeof text, "%.17g", static_cast<double>(value));
      raise_value_error(std::string(rule == PixelRule::finite ? "images must be finite when weighted"
                                                              : "images must not hold NaN") +
                        ", but images[" + where + "]=" + text);
    }
  }
}

}  // namespace

void check_pixels(const Pixels& images, PixelRule rule) {
  // For integer element types, check_pixel_values compiles to nothing, so integer images always
  // pass.
  std::visit([rule](const auto& a) { check_pixel_values(a, rule); }, images);
}

Construction construction_of(std::uint64_t code) {
  // Only 0 (top) and 1 (vertex) are accepted. Example: 2 gives "construction must be 0 (top) or 1
  // (vertex), not 2".
  if (code > 1) raise_value_error("construction must be 0 (top) or 1 (vertex), not " + std::to_string(code));
  return code == 0 ? Construction::top : Construction::vertex;
}

}  // namespace kelvano::py
