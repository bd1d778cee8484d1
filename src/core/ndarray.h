// Owned n-dimensional arrays: the only containers the kernels take and return, read and written
// through the strided views of core/view.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <type_traits>

#include "core/failure.h"
#include "core/view.h"

namespace kelvano {

enum class MemoryOrder { row_major, column_major };

// Row-major (or column-major) strides of a dense block of the given extents.
Strides dense_strides(int ndim, const Extents& extent, MemoryOrder order);

// Number of elements of a shape, or a Failure when it, or its size in bytes for elements of
// `element_size` bytes, does not fit in a signed machine word.
std::size_t checked_element_count(int ndim, const Extents& extent, std::size_t element_size,
                                  std::source_location where);

// Raises the index-out-of-bounds Failure of checked element access.
[[noreturn, gnu::cold, gnu::noinline]] void fail_index(std::size_t index, int axis,
                                                       std::size_t length,
                                                       std::source_location where);

// Raw storage: zero-filled or uninitialised, never null (an empty array still has an address),
// given back with free_bytes (not std::free). Throws std::bad_alloc when the memory cannot be
// obtained.
void* allocate_bytes(std::size_t bytes, bool zero_fill);
void free_bytes(void* p);

template <class T>
class NdArray {
 public:
  // A new dense array. Extents arrive as unsigned 64-bit counts straight from callers, so the
  // element count is checked before anything is allocated.
  static NdArray zeros(std::initializer_list<std::uint64_t> extents,
                       MemoryOrder order = MemoryOrder::row_major,
                       std::source_location where = std::source_location::current()) {
    return NdArray(extents, order, true, where);
  }
  static NdArray uninitialized(std::initializer_list<std::uint64_t> extents,
                               MemoryOrder order = MemoryOrder::row_major,
                               std::source_location where = std::source_location::current()) {
    return NdArray(extents, order, false, where);
  }
  static NdArray uninitialized(int ndim, const Extents& extents, MemoryOrder order,
                               std::source_location where = std::source_location::current()) {
    return NdArray(ndim, extents, order, false, where);
  }

  NdArray(NdArray&&) noexcept = default;
  NdArray& operator=(NdArray&&) noexcept = default;

  int ndim() const { return view_.ndim; }
  std::size_t extent(int axis) const { return view_.extent[axis]; }
  std::ptrdiff_t stride(int axis) const { return view_.stride[axis]; }
  std::size_t size() const { return size_; }
  std::size_t bytes() const { return size_ * sizeof(T); }
  T* data() { return view_.data; }
  const T* data() const { return view_.data; }
  View<T> view() { return view_; }
  View<const T> view() const { return view_; }

  template <class... I>
  T& operator()(I... index) { return view_(static_cast<std::size_t>(index)...); }
  template <class... I>
  const T& operator()(I... index) const { return view_(static_cast<std::size_t>(index)...); }

  // Index-checked element access: a Failure instead of a read outside the array.
  template <class... I>
  T& at(std::source_location where, I... index) {
    check_index(where, {static_cast<std::size_t>(index)...});
    return (*this)(index...);
  }
  template <class... I>
  const T& at(std::source_location where, I... index) const {
    check_index(where, {static_cast<std::size_t>(index)...});
    return (*this)(index...);
  }

  // Hands the buffer over (to a result holder, which frees it with free_bytes).
  T* release() { return buffer_.release(); }

 private:
  struct Free {
    void operator()(T* p) const { free_bytes(p); }
  };

  NdArray(std::initializer_list<std::uint64_t> extents, MemoryOrder order, bool zero_fill,
          std::source_location where)
      : NdArray(static_cast<int>(extents.size()), to_extents(extents, where), order, zero_fill,
                where) {}

  NdArray(int ndim, const Extents& extents, MemoryOrder order, bool zero_fill,
          std::source_location where) {
    size_ = checked_element_count(ndim, extents, sizeof(T), where);
    buffer_.reset(static_cast<T*>(allocate_bytes(size_ * sizeof(T), zero_fill)));
    view_.data = buffer_.get();
    view_.ndim = ndim;
    view_.extent = extents;
    view_.stride = dense_strides(ndim, extents, order);
  }

  static Extents to_extents(std::initializer_list<std::uint64_t> extents,
                            std::source_location where) {
    if (extents.size() > kMaxDims) fail("arrays have at most 4 dimensions", where);
    Extents e{};
    int a = 0;
    for (std::uint64_t n : extents) e[a++] = static_cast<std::size_t>(n);
    return e;
  }

  void check_index(std::source_location where, std::initializer_list<std::size_t> index) const {
    int a = 0;
    for (std::size_t i : index) {
      if (i >= view_.extent[a]) fail_index(i, a, view_.extent[a], where);
      ++a;
    }
  }

  std::unique_ptr<T, Free> buffer_;
  View<T> view_;
  std::size_t size_ = 0;
};

// A row-major copy of the elements a view shows (same extents and values).
template <class T>
NdArray<std::remove_const_t<T>> row_major_copy(View<T> src) {
  auto copy = NdArray<std::remove_const_t<T>>::uninitialized(src.ndim, src.extent, MemoryOrder::row_major);
  copy_elements(src, copy.view());
  return copy;
}

// A row-major copy of `a` (same extents and values), for loops that need contiguous rows.
template <class T>
NdArray<T> row_major_copy(const NdArray<T>& a) {
  return row_major_copy(a.view());
}

// Entries j0 .. j0 + width - 1 along the last axis of `a` (a window of directions), as a dense
// row-major copy.
template <class T>
NdArray<T> last_axis_window(const NdArray<T>& a, std::size_t j0, std::size_t width) {
  return row_major_copy(a.view().subarray(a.ndim() - 1, j0, width));
}

// Copies `block` into entries j0 .. j0 + its last extent - 1 along the last axis of `out`, whose
// other extents are the block's.
template <class T>
void place_last_axis(const NdArray<T>& block, NdArray<T>& out, std::size_t j0) {
  const int last = block.ndim() - 1;
  copy_elements(block.view(), out.view().subarray(last, j0, block.extent(last)));
}

// `a` read with its last axis contiguous: `a` itself when it already is, else a row-major copy
// kept alive by this object.
template <class T>
class ContiguousRows {
 public:
  explicit ContiguousRows(const NdArray<T>& a)
      : copy_(a.ndim() > 0 && a.extent(a.ndim() - 1) > 1 && a.stride(a.ndim() - 1) != 1
                  ? std::optional<NdArray<T>>(row_major_copy(a))
                  : std::nullopt),
        array_(copy_ ? *copy_ : a) {}
  ContiguousRows(const ContiguousRows&) = delete;
  ContiguousRows& operator=(const ContiguousRows&) = delete;

  const NdArray<T>& operator*() const { return array_; }
  const NdArray<T>* operator->() const { return &array_; }

 private:
  std::optional<NdArray<T>> copy_;
  const NdArray<T>& array_;
};

}  // namespace kelvano
