// Conversion of Python arguments into what the kernels take: read-only array views (then owned
// copies), unsigned 64-bit counts and float32 scalars. Every error names its parameter.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <variant>

#include "lib/python.h"
#include "core/ndarray.h"
#include "ect/cubical.h"

namespace kelvano::py {

// Who copies an argument: the calling thread, or the worker pool (for the parallel functions,
// whose large arguments would otherwise be copied on one thread before a kernel on all of them).
enum class CopyOn { calling_thread, workers };

// A read-only view of a NumPy array argument: a strong reference to the array, its data address,
// extents and byte strides. The reference is dropped when the view goes out of scope, on every
// path out of a call; the kernels only ever see the owned copies.
template <class T>
class ArrayArg {
 public:
  ArrayArg(PyObject* array, const char* base, int ndim, const Extents& extent,
           const Strides& byte_stride)
      : array_(array), base_(base), ndim_(ndim), extent_(extent), byte_stride_(byte_stride) {}
  ArrayArg(ArrayArg&&) noexcept = default;

  int ndim() const { return ndim_; }
  std::size_t extent(int axis) const { return extent_[axis]; }
  std::ptrdiff_t byte_stride(int axis) const { return byte_stride_[axis]; }

  // Element i of a 1-D view. Read bytewise: NumPy arrays need not be aligned.
  T get(std::size_t i) const {
    T value;
    std::memcpy(&value, base_ + static_cast<std::ptrdiff_t>(i) * byte_stride_[0], sizeof(T));
    return value;
  }

  // A private copy of the same shape and values. A block contiguous in row- or column-major
  // order is copied whole and keeps its order; anything else is gathered in row-major order on
  // the calling thread.
  NdArray<T> owned_copy(CopyOn copier = CopyOn::calling_thread) const;

 private:
  bool is_dense(MemoryOrder order) const;

  Ref array_;
  const char* base_;
  int ndim_;
  Extents extent_;
  Strides byte_stride_;
};

// An array of pixels: its view, of whichever pixel type it has (bool is read as its bytes 0 and 1).
class PixelArrayArg {
 public:
  using Views = std::variant<ArrayArg<std::uint8_t>, ArrayArg<std::uint16_t>, ArrayArg<float>, ArrayArg<double>>;
  explicit PixelArrayArg(Views view) : view_(std::move(view)) {}

  int ndim() const { return std::visit([](const auto& a) { return a.ndim(); }, view_); }
  std::size_t extent(int axis) const { return std::visit([axis](const auto& a) { return a.extent(axis); }, view_); }
  // The private copy (see ArrayArg::owned_copy).
  Pixels owned_copy(CopyOn copier = CopyOn::calling_thread) const {
    return std::visit([copier](const auto& a) { return Pixels(a.owned_copy(copier)); }, view_);
  }

 private:
  Views view_;
};

// With `detailed`, a wrong array raises "argument '{name}' must be a {ndim}-d numpy.ndarray of
// {dtype}, not {what came}", and a count outside [0, 2**64) a ValueError; without, the shorter
// messages of kelvano's functions.
ArrayArg<float> to_f32_array(PyObject* obj, const char* name, int ndim, bool detailed = false);
ArrayArg<std::int64_t> to_i64_array(PyObject* obj, const char* name, int ndim,
                                    bool detailed = false);
ArrayArg<double> to_f64_array(PyObject* obj, const char* name, int ndim, bool detailed = false);
// A 3-d or 4-d array of bool, uint8, uint16, float32 or float64; anything else raises "argument
// '{name}' must be a 3-d or 4-d numpy.ndarray of bool, uint8, uint16, float32 or float64, not ...".
PixelArrayArg to_pixel_array(PyObject* obj, const char* name);
std::uint64_t to_u64(PyObject* obj, const char* name, bool detailed = false);
float to_f32(PyObject* obj, const char* name);

// ValueError "{name}[{i}]={v} is out of range [0, {bound})" for the first entry outside
// [0, bound). The length of the index array is not compared with anything here.
void check_index_range(const ArrayArg<std::int64_t>& index, const char* name, std::uint64_t bound);

// ValueError "{name} must be >= {minimum}".
void check_at_least(const char* name, std::uint64_t value, std::uint64_t minimum);

}  // namespace kelvano::py
