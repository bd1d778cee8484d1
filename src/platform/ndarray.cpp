#include "platform/ndarray.h"

#include <cstring>
#include <new>

namespace kelvano {

Strides dense_strides(int ndim, const Extents& extent, MemoryOrder order) {
  Strides stride{};
  std::ptrdiff_t step = 1;
  if (order == MemoryOrder::row_major) {
    for (int a = ndim - 1; a >= 0; --a) {
      stride[a] = step;
      step *= static_cast<std::ptrdiff_t>(extent[a]);
    }
  } else {
    for (int a = 0; a < ndim; ++a) {
      stride[a] = step;
      step *= static_cast<std::ptrdiff_t>(extent[a]);
    }
  }
  return stride;
}

namespace {

[[noreturn, gnu::cold]] void fail_shape_overflow(int ndim, const Extents& extent,
                                                 std::source_location where) {
  std::string shape = "(";
  for (int a = 0; a < ndim; ++a) {
    if (a > 0) shape += ", ";
    shape += std::to_string(extent[a]);
  }
  shape += ndim == 1 ? ",)" : ")";
  fail("capacity overflow: an array of shape " + shape +
           " has more bytes than fit in a signed machine word",
       where);
}

}  // namespace

std::size_t checked_element_count(int ndim, const Extents& extent, std::size_t element_size,
                                  std::source_location where) {
  // The product of the non-zero extents must fit as well, as for NumPy, so that no stride of
  // an empty array overflows either.
  std::size_t nonzero_bytes = element_size;
  std::size_t count = 1;
  for (int a = 0; a < ndim; ++a) {
    count *= extent[a];
    if (extent[a] != 0 && __builtin_mul_overflow(nonzero_bytes, extent[a], &nonzero_bytes)) {
      fail_shape_overflow(ndim, extent, where);
    }
  }
  if (nonzero_bytes > static_cast<std::size_t>(PTRDIFF_MAX)) {
    fail_shape_overflow(ndim, extent, where);
  }
  return count;
}

void fail_index(std::size_t index, int axis, std::size_t length, std::source_location where) {
  fail("index out of bounds: index " + std::to_string(index) + " on axis " +
           std::to_string(axis) + " of length " + std::to_string(length),
       where);
}

void* allocate_bytes(std::size_t bytes, bool zero_fill) {
  // One byte at least, so that an empty array still has a valid, unique address.
  if (bytes == 0) bytes = 1;
  void* p = zero_fill ? std::calloc(bytes, 1) : std::malloc(bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace kelvano
