#include "lib/result.h"

#include <cstdlib>

#include "lib/numpy_api.h"

namespace kelvano::py {

namespace {

// Owns one kernel buffer. Instances only ever serve as the base of result arrays.
struct ResultHolder {
  PyObject_HEAD
  void* buffer;
};

void holder_dealloc(PyObject* self) {
  free_bytes(reinterpret_cast<ResultHolder*>(self)->buffer);
  PyTypeObject* type = Py_TYPE(self);
  auto free_object = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_object(self);
  Py_DECREF(type);  // instances of heap types hold a reference to their type
}

PyType_Slot holder_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(holder_dealloc)},
    {Py_tp_doc, const_cast<char*>("Owns the memory of an array returned by kelvano.")},
    {0, nullptr},
};

PyType_Spec holder_spec = {
    "kelvano._ResultHolder", static_cast<int>(sizeof(ResultHolder)), 0, Py_TPFLAGS_DEFAULT,
    holder_slots,
};

// Created on the first result and kept for the life of the process.
PyTypeObject* holder_type() {
  static PyObject* type = nullptr;
  if (type == nullptr) type = check(PyType_FromSpec(&holder_spec));
  return reinterpret_cast<PyTypeObject*>(type);
}

// Takes over `buffer`: from here on the holder's deallocation frees it.
Ref new_holder(void* buffer) {
  PyTypeObject* type = holder_type();
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(type, Py_tp_alloc));
  PyObject* holder = alloc(type, 0);
  if (holder == nullptr) {
    free_bytes(buffer);
    throw ErrorSet{};
  }
  reinterpret_cast<ResultHolder*>(holder)->buffer = buffer;
  return Ref(holder);
}

template <class T>
PyObject* wrap(NdArray<T>&& result, int type_number) {
  require_numpy();
  const int ndim = result.ndim();
  npy_intp dims[kMaxDims], strides[kMaxDims];
  for (int a = 0; a < ndim; ++a) {
    dims[a] = static_cast<npy_intp>(result.extent(a));
    strides[a] = static_cast<npy_intp>(result.stride(a) * static_cast<std::ptrdiff_t>(sizeof(T)));
  }
  T* data = result.data();
  Ref holder = new_holder(result.release());
  PyArray_Descr* descr = PyArray_DescrFromType(type_number);
  Ref array(check(PyArray_NewFromDescr(&PyArray_Type, descr, ndim, dims, strides, data,
                                       NPY_ARRAY_WRITEABLE, nullptr)));
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), holder.release()) < 0) {
    throw ErrorSet{};  // the base reference is stolen even on failure
  }
  return array.release();
}

}  // namespace

PyObject* wrap_result(NdArray<float>&& result) { return wrap(std::move(result), NPY_FLOAT); }

PyObject* wrap_result(NdArray<std::int32_t>&& result) {
  return wrap(std::move(result), NPY_INT32);
}

PyObject* wrap_result(NdArray<double>&& result) { return wrap(std::move(result), NPY_DOUBLE); }

PyObject* tuple_of(Ref* items, std::size_t n) {
  Ref tuple(check(PyTuple_New(static_cast<Py_ssize_t>(n))));
  for (std::size_t i = 0; i < n; ++i) {
    if (PyTuple_SetItem(tuple.get(), static_cast<Py_ssize_t>(i), items[i].release()) < 0) throw ErrorSet{};
  }
  return tuple.release();
}

}  // namespace kelvano::py
