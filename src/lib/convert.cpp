#include "lib/convert.h"

#include <algorithm>
#include <string>

#include "lib/numpy_api.h"
#include "parallel/pool.h"
#include "core/round_to_float.h"

namespace kelvano::py {

namespace {

// The one label for every array parameter: the message does not say which of type, number of
// dimensions or element type was wrong.
constexpr const char* kArrayLabel = "numpy.ndarray of the required dtype and ndim";

// The __qualname__ of obj's type, or a placeholder where it cannot be read.
std::string type_name(PyObject* obj) {
  Ref qualname(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj)), "__qualname__"));
  const char* text = qualname && PyUnicode_Check(qualname.get())
                         ? PyUnicode_AsUTF8AndSize(qualname.get(), nullptr)
                         : nullptr;
  if (text == nullptr) PyErr_Clear();
  return text != nullptr ? text : "<failed to extract type name>";
}

[[noreturn, gnu::cold]] void raise_array_type_error(PyObject* obj, const char* name) {
  const std::string type = type_name(obj);
  PyErr_Format(PyExc_TypeError, "argument '%s': '%s' object cannot be converted to '%s'", name,
               type.c_str(), kArrayLabel);
  throw ErrorSet{};
}

// What an argument is, for a detailed message: "a 1-d numpy.ndarray of float64", or its type's
// name.
std::string describe(PyObject* obj) {
  if (PyObject_TypeCheck(obj, &PyArray_Type)) {
    auto* array = reinterpret_cast<PyArrayObject*>(obj);
    Ref dtype(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(array))));
    const char* dtype_name = dtype ? PyUnicode_AsUTF8AndSize(dtype.get(), nullptr) : nullptr;
    if (dtype_name == nullptr) PyErr_Clear();
    return "a " + std::to_string(PyArray_NDIM(array)) + "-d numpy.ndarray of " +
           (dtype_name != nullptr ? dtype_name : "unknown dtype");
  }
  return type_name(obj);
}

[[noreturn, gnu::cold]] void raise_detailed_array_type_error(PyObject* obj, const char* name,
                                                             int ndim, const char* dtype) {
  const std::string got = describe(obj);
  PyErr_Format(PyExc_TypeError, "argument '%s' must be a %d-d numpy.ndarray of %s, not %s", name,
               ndim, dtype, got.c_str());
  throw ErrorSet{};
}

// A count that is an integer but outside [0, 2**64).
[[noreturn, gnu::cold]] void raise_count_range_error(PyObject* obj, const char* name) {
  PyErr_Clear();
  Ref text(check(PyObject_Repr(obj)));
  PyErr_Format(PyExc_ValueError, "argument '%s' must be an integer in [0, 2**64), not %U", name,
               text.get());
  throw ErrorSet{};
}

// A TypeError from a scalar conversion becomes "argument '{name}': {message}" with the original
// cause; any other error (OverflowError) reaches the caller unchanged.
[[noreturn, gnu::cold]] void raise_conversion_error(const char* name) {
  if (PyErr_ExceptionMatches(PyExc_TypeError)) {
    PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
    PyErr_Fetch(&type, &value, &traceback);
    PyErr_NormalizeException(&type, &value, &traceback);
    Ref type_ref(type), value_ref(value), traceback_ref(traceback);
    Ref message(check(PyObject_Str(value)));
    Ref text(check(PyUnicode_FromFormat("argument '%s': %U", name, message.get())));
    Ref replacement(check(PyObject_CallFunctionObjArgs(PyExc_TypeError, text.get(), nullptr)));
    if (PyObject* cause = PyException_GetCause(value)) {
      PyException_SetCause(replacement.get(), cause);  // steals the new reference
    }
    PyErr_SetObject(PyExc_TypeError, replacement.get());
  }
  throw ErrorSet{};
}

bool has_element_type(PyObject* obj, int type_number) {
  PyArray_Descr* expected = PyArray_DescrFromType(type_number);
  PyArray_Descr* actual = PyArray_DESCR(reinterpret_cast<PyArrayObject*>(obj));
  const bool same = actual == expected || PyArray_EquivTypes(actual, expected);
  Py_DECREF(expected);
  return same;
}

// The view of an array argument already checked to be a numpy.ndarray of T's dtype.
template <class T>
ArrayArg<T> view_of(PyObject* obj) {
  auto* array = reinterpret_cast<PyArrayObject*>(obj);
  const int ndim = PyArray_NDIM(array);
  Extents extent{};
  Strides byte_stride{};
  for (int a = 0; a < ndim; ++a) {
    extent[a] = static_cast<std::size_t>(PyArray_DIMS(array)[a]);
    byte_stride[a] = PyArray_STRIDES(array)[a];
  }
  Py_INCREF(obj);
  return ArrayArg<T>(obj, static_cast<const char*>(PyArray_DATA(array)), ndim, extent, byte_stride);
}

template <class T>
ArrayArg<T> to_array(PyObject* obj, const char* name, int ndim, int type_number,
                     const char* dtype, bool detailed) {
  require_numpy();
  const bool is_array = PyObject_TypeCheck(obj, &PyArray_Type);
  auto* array = reinterpret_cast<PyArrayObject*>(obj);
  if (!is_array || PyArray_NDIM(array) != ndim || !has_element_type(obj, type_number)) {
    if (detailed) raise_detailed_array_type_error(obj, name, ndim, dtype);
    raise_array_type_error(obj, name);
  }
  return view_of<T>(obj);
}

}  // namespace

template <class T>
bool ArrayArg<T>::is_dense(MemoryOrder order) const {
  const Strides dense = dense_strides(ndim_, extent_, order);
  for (int a = 0; a < ndim_; ++a) {
    // Axes of length 0 or 1 are never stepped along, so their strides do not matter.
    if (extent_[a] > 1 && byte_stride_[a] != dense[a] * static_cast<std::ptrdiff_t>(sizeof(T))) {
      return false;
    }
  }
  return true;
}

template <class T>
NdArray<T> ArrayArg<T>::owned_copy(CopyOn copier) const {
  const MemoryOrder order =
      is_dense(MemoryOrder::row_major) || !is_dense(MemoryOrder::column_major)
          ? MemoryOrder::row_major
          : MemoryOrder::column_major;
  auto copy = NdArray<T>::uninitialized(ndim_, extent_, order);
  const std::size_t count = copy.size();
  if (count == 0) return copy;
  if (is_dense(order)) {
    if (copier == CopyOn::workers) {
      copy_on_workers(copy.data(), base_, count * sizeof(T));
    } else {
      std::memcpy(copy.data(), base_, count * sizeof(T));
    }
    return copy;
  }
  // Gathered in row-major order through byte offsets: a NumPy array's strides need not be whole
  // elements, nor its data aligned, so every element is moved by memcpy.
  const std::size_t row = extent_[ndim_ - 1];
  const std::ptrdiff_t step = byte_stride_[ndim_ - 1];
  T* out = copy.data();
  for_each_row(ndim_, extent_, byte_stride_, copy.view().stride,
               [&](std::ptrdiff_t from, std::ptrdiff_t to) {
                 for (std::size_t i = 0; i < row; ++i) {
                   std::memcpy(out + to + i, base_ + from + static_cast<std::ptrdiff_t>(i) * step, sizeof(T));
                 }
               });
  return copy;
}

template class ArrayArg<float>;
template class ArrayArg<std::int64_t>;
template class ArrayArg<double>;
template class ArrayArg<std::uint8_t>;
template class ArrayArg<std::uint16_t>;

ArrayArg<float> to_f32_array(PyObject* obj, const char* name, int ndim, bool detailed) {
  return to_array<float>(obj, name, ndim, NPY_FLOAT, "float32", detailed);
}

ArrayArg<std::int64_t> to_i64_array(PyObject* obj, const char* name, int ndim, bool detailed) {
  return to_array<std::int64_t>(obj, name, ndim, NPY_LONGLONG, "int64", detailed);
}

ArrayArg<double> to_f64_array(PyObject* obj, const char* name, int ndim, bool detailed) {
  return to_array<double>(obj, name, ndim, NPY_DOUBLE, "float64", detailed);
}

PixelArrayArg to_pixel_array(PyObject* obj, const char* name) {
  require_numpy();
  if (PyObject_TypeCheck(obj, &PyArray_Type)) {
    const int ndim = PyArray_NDIM(reinterpret_cast<PyArrayObject*>(obj));
    if (ndim == 3 || ndim == 4) {
      // bool's bytes are 0 and 1, which the kernels read as uint8.
      if (has_element_type(obj, NPY_BOOL) || has_element_type(obj, NPY_UBYTE)) return PixelArrayArg(view_of<std::uint8_t>(obj));
      if (has_element_type(obj, NPY_USHORT)) return PixelArrayArg(view_of<std::uint16_t>(obj));
      if (has_element_type(obj, NPY_FLOAT)) return PixelArrayArg(view_of<float>(obj));
      if (has_element_type(obj, NPY_DOUBLE)) return PixelArrayArg(view_of<double>(obj));
    }
  }
  const std::string got = describe(obj);
  PyErr_Format(PyExc_TypeError,
               "argument '%s' must be a 3-d or 4-d numpy.ndarray of bool, uint8, uint16, float32 or float64, not %s",
               name, got.c_str());
  throw ErrorSet{};
}

std::uint64_t to_u64(PyObject* obj, const char* name, bool detailed) {
  unsigned long long value;
  if (PyLong_Check(obj)) {
    value = PyLong_AsUnsignedLongLong(obj);
  } else {
    Ref index(PyNumber_Index(obj));
    if (!index) raise_conversion_error(name);
    value = PyLong_AsUnsignedLongLong(index.get());
  }
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
    if (detailed && PyErr_ExceptionMatches(PyExc_OverflowError)) raise_count_range_error(obj, name);
    raise_conversion_error(name);
  }
  return value;
}

float to_f32(PyObject* obj, const char* name) {
  const double value = PyFloat_AsDouble(obj);
  if (value == -1.0 && PyErr_Occurred()) raise_conversion_error(name);
  return round_to_float(value);
}

void check_index_range(const ArrayArg<std::int64_t>& index, const char* name,
                       std::uint64_t bound) {
  // A broadcast array (stride 0) repeats one entry however long it claims to be: the first entry
  // decides, and the check does not step over a length that no memory backs.
  const std::size_t length =
      index.byte_stride(0) == 0 ? std::min<std::size_t>(index.extent(0), 1) : index.extent(0);
  for (std::size_t i = 0; i < length; ++i) {
    const std::int64_t value = index.get(i);
    if (value < 0 || static_cast<std::uint64_t>(value) >= bound) {
      PyErr_Format(PyExc_ValueError, "%s[%zu]=%lld is out of range [0, %llu)", name, i,
                   static_cast<long long>(value), static_cast<unsigned long long>(bound));
      throw ErrorSet{};
    }
  }
}

void check_at_least(const char* name, std::uint64_t value, std::uint64_t minimum) {
  if (value < minimum) {
    PyErr_Format(PyExc_ValueError, "%s must be >= %llu", name,
                 static_cast<unsigned long long>(minimum));
    throw ErrorSet{};
  }
}

}  // namespace kelvano::py
