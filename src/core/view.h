// Non-owning strided views of n-dimensional arrays, the ways of seeing one differently (a slice,
// a window along an axis, its axes in another order) and the copy between two views of the same
// extents: every placement of partial results and every transposition is one such copy.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <initializer_list>
#include <type_traits>

namespace kelvano {

inline constexpr int kMaxDims = 4;
using Extents = std::array<std::size_t, kMaxDims>;
using Strides = std::array<std::ptrdiff_t, kMaxDims>;  // in elements, not bytes

// A strided window on elements owned elsewhere. Element access is unchecked: kernels validate
// what they index once, before their loops.
template <class T>
struct View {
  T* data = nullptr;
  int ndim = 0;
  Extents extent{};
  Strides stride{};

  std::size_t size() const {
    std::size_t n = 1;
    for (int a = 0; a < ndim; ++a) n *= extent[a];
    return n;
  }
  T& operator()(std::size_t i) const { return data[i * stride[0]]; }
  T& operator()(std::size_t i, std::size_t j) const {
    return data[i * stride[0] + j * stride[1]];
  }
  T& operator()(std::size_t i, std::size_t j, std::size_t k) const {
    return data[i * stride[0] + j * stride[1] + k * stride[2]];
  }
  T& operator()(std::size_t i, std::size_t j, std::size_t k, std::size_t l) const {
    return data[i * stride[0] + j * stride[1] + k * stride[2] + l * stride[3]];
  }

  // The sub-array at `index` along `axis`, that axis removed.
  View slice(std::size_t index, int axis = 0) const {
    View s;
    s.data = data + static_cast<std::ptrdiff_t>(index) * stride[axis];
    s.ndim = ndim - 1;
    for (int a = 0, b = 0; a < ndim; ++a) {
      if (a == axis) continue;
      s.extent[b] = extent[a];
      s.stride[b] = stride[a];
      ++b;
    }
    return s;
  }

  // Entries first .. first + length - 1 along `axis`.
  View subarray(int axis, std::size_t first, std::size_t length) const {
    View s = *this;
    // An empty view has no element to point into; it keeps its address.
    if (size() != 0) s.data += static_cast<std::ptrdiff_t>(first) * stride[axis];
    s.extent[axis] = length;
    return s;
  }

  // The same elements with their axes in another order: axis a of the result is axis axes[a]
  // of this view (one entry per axis).
  View transposed(std::initializer_list<int> axes) const {
    View t = *this;
    int a = 0;
    for (int from : axes) {
      t.extent[a] = extent[from];
      t.stride[a] = stride[from];
      ++a;
    }
    return t;
  }

  operator View<const T>() const { return {data, ndim, extent, stride}; }
};

// Calls row(a, b) for every row along the last axis of an index space of the given extents, in
// row-major order, with the offsets of the row's first element under strides `a` and `b` (in
// whatever unit the caller counts them). A space of no axis is one row of one element.
template <class Row>
void for_each_row(int ndim, const Extents& extent, const Strides& a, const Strides& b, Row&& row) {
  // Missing leading axes count as axes of extent 1, so that one loop nest serves every rank.
  Extents e;
  Strides sa{}, sb{};
  e.fill(1);
  const int lead = kMaxDims - ndim;
  std::copy_n(extent.begin(), ndim, e.begin() + lead);
  std::copy_n(a.begin(), ndim, sa.begin() + lead);
  std::copy_n(b.begin(), ndim, sb.begin() + lead);
  std::ptrdiff_t a0 = 0, b0 = 0;
  for (std::size_t i = 0; i < e[0]; ++i, a0 += sa[0], b0 += sb[0]) {
    std::ptrdiff_t a1 = a0, b1 = b0;
    for (std::size_t j = 0; j < e[1]; ++j, a1 += sa[1], b1 += sb[1]) {
      std::ptrdiff_t a2 = a1, b2 = b1;
      for (std::size_t k = 0; k < e[2]; ++k, a2 += sa[2], b2 += sb[2]) row(a2, b2);
    }
  }
}

// dst[index] = D(src[index]) for every index, visited in row-major order (so the last axis is
// the one stepped along in the inner loop: order the views' axes to suit the memory). The two
// views have the same extents.
template <class S, class D>
void copy_elements(View<S> src, View<D> dst) {
  // An empty view may still have extents of any size; there is nothing to step over.
  if (dst.size() == 0) return;
  if (dst.ndim == 0) {
    *dst.data = static_cast<D>(*src.data);
    return;
  }
  const int last = dst.ndim - 1;
  const std::size_t n = dst.extent[last];
  const std::ptrdiff_t step_src = src.stride[last], step_dst = dst.stride[last];
  for_each_row(dst.ndim, dst.extent, src.stride, dst.stride, [&](std::ptrdiff_t from, std::ptrdiff_t to) {
    const S* s = src.data + from;
    D* d = dst.data + to;
    if (step_src == 1 && step_dst == 1) {
      std::copy_n(s, n, d);  // a move of memory, or a conversion loop that vectorises
    } else if (step_src == 1) {
      // Reads in order, as every placement of partial results has them: the loop vectorises.
      for (std::size_t i = 0; i < n; ++i) d[static_cast<std::ptrdiff_t>(i) * step_dst] = static_cast<D>(s[i]);
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        const auto at = static_cast<std::ptrdiff_t>(i);
        d[at * step_dst] = static_cast<D>(s[at * step_src]);
      }
    }
  });
}

}  // namespace kelvano
