// Hand-over of a kernel's result to NumPy without copying its elements.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "lib/python.h"
#include "core/ndarray.h"

namespace kelvano::py {

// A new NumPy array over the kernel's own buffer (1 to 4 dimensions). The array's base is a
// holder object that frees the buffer once, when the last array using it goes away.
PyObject* wrap_result(NdArray<float>&& result);
PyObject* wrap_result(NdArray<std::int32_t>&& result);
PyObject* wrap_result(NdArray<double>&& result);

// A new tuple of the n objects, whose references it takes over.
PyObject* tuple_of(Ref* items, std::size_t n);

// A tuple of results, each as wrap_result gives it, in order.
template <class... T>
PyObject* wrap_results(NdArray<T>&&... results) {
  Ref items[] = {Ref(wrap_result(std::move(results)))...};
  return tuple_of(items, sizeof...(T));
}

}  // namespace kelvano::py
