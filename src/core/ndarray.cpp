#include "core/ndarray.h"

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/compiler.h"
#include "core/failure.h"
#include "core/huge_pages.h"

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
    if (extent[a] != 0 && KELVANO_MUL_OVERFLOW(nonzero_bytes, extent[a], &nonzero_bytes)) {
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

namespace {

// The size from which an array asks for huge pages.
constexpr std::size_t kHugePagesFrom = std::size_t{4} << 20;
// Large arrays (the owned copies of arguments among them) start on a cache line, so that rows of
// whole lines are read without loads that straddle two lines. (Small ones keep malloc's own
// alignment.)
constexpr std::size_t kCacheLine = 64;

// Large arrays are written right after they are allocated, and on fresh memory the first write to
// each 4 KiB page costs a fault: for a 64 MiB result that is about as long as the writing itself.
// Where the system offers transparent huge pages on request (the "madvise" mode), the 2 MiB
// pages that lie wholly inside the block are requested as huge pages, which cuts the faults 512
// times. It is only advice: pages already touched stay as they are, and a refusal changes nothing.
void advise_huge_pages(void* p, std::size_t bytes) {
#ifdef MADV_HUGEPAGE
  const std::size_t begin = huge_page_ceil(reinterpret_cast<std::uintptr_t>(p));
  const std::size_t end = huge_page_floor(reinterpret_cast<std::uintptr_t>(p) + bytes);
  if (end > begin) madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
#else
  (void)p;
  (void)bytes;
#endif
}

}  // namespace

void* allocate_bytes(std::size_t requested, bool zero_fill) {
  // One byte at least, so that an empty array still has a valid, unique address.
  const std::size_t bytes = requested == 0 ? 1 : requested;
  const bool large = bytes >= kHugePagesFrom;
  const std::size_t alignment = large ? kCacheLine : alignof(std::max_align_t);
  // Room for the alignment and for the address malloc returned, kept just below the block.
  // (posix_memalign would align the block itself, but glibc serves large aligned blocks by a fresh
  // mapping every time, whose pages a large result then faults in at every call; malloc's reuse
  // them.) Callers have checked that `bytes` is below PTRDIFF_MAX.
  const std::size_t total = bytes + alignment + sizeof(void*);
  void* base = zero_fill ? std::calloc(total, 1) : std::malloc(total);  // fresh pages need no clearing
  if (base == nullptr) throw AllocationFailure(requested);
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(base) + sizeof(void*);
  void* p = reinterpret_cast<void*>((first + alignment - 1) & ~(std::uintptr_t{alignment} - 1));
  static_cast<void**>(p)[-1] = base;
  if (large) advise_huge_pages(p, bytes);
  return p;
}

void free_bytes(void* p) {
  if (p != nullptr) std::free(static_cast<void**>(p)[-1]);
}

}  // namespace kelvano
