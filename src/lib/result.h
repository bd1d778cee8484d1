// Hand-over of a kernel's result to NumPy without copying its elements.
#pragma once

#include <cstdint>

#include "lib/python.h"
#include "core/ndarray.h"

namespace kelvano::py {

// A new NumPy array over the kernel's own buffer (1 to 4 dimensions). The array's base is a
// holder object that frees the buffer once, when the last array using it goes away.
PyObject* wrap_result(NdArray<float>&& result);
PyObject* wrap_result(NdArray<std::int32_t>&& result);
PyObject* wrap_result(NdArray<double>&& result);

}  // namespace kelvano::py
