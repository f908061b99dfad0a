/*
 * Wraps malloc buffers as NumPy arrays without copying, and copies one-dimensional arrays into
 * value vectors. Going out, a capsule owns the memory and becomes the array's base, so the buffer
 * lives as long as something refers to that base. Coming in, the dtype picks the path: float64
 * goes through F64Axis, bool is mapped element by element.
 */
#include "python/numpy_bridge.hpp"

#include <cstdlib>

#include "python/f64_arrays.hpp"
#include "python/numpy_api.hpp"

namespace morvik::py {

namespace {

// The null name must match the one given to PyCapsule_New, or the pointer lookup fails.
void free_buffer(PyObject* capsule) { std::free(PyCapsule_GetPointer(capsule, nullptr)); }

// Takes ownership of `data` (a std::malloc buffer) in every case.
Ref array_over(void* data, std::size_t n, int typenum) {
  Ref base = Ref::steal(PyCapsule_New(data, nullptr, free_buffer));
  if (!base) {
    // No capsule exists to free the buffer, so it is freed by hand; past this point the capsule's
    // destructor does it on every path.
    std::free(data);
    return {};
  }
  npy_intp dims[1] = {static_cast<npy_intp>(n)};
  Ref array = Ref::steal(PyArray_SimpleNewFromData(1, dims, typenum, data));
  if (!array) return {};
  // Steals the reference to the base, also when it fails.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(array.get()), base.release()) < 0) return {};
  return array;
}

bool dtype_equivalent(PyArray_Descr* descr, int typenum) {
  // A built-in descriptor; DescrFromType hands out a new reference.
  const Ref wanted = Ref::steal(reinterpret_cast<PyObject*>(PyArray_DescrFromType(typenum)));
  // Equivalence covers byte order too, so a float64 array stored in the other order does not match
  // NPY_FLOAT64.
  return PyArray_EquivTypes(descr, reinterpret_cast<PyArray_Descr*>(wanted.get())) != 0;
}

}  // namespace

Ref float64_array(ValueVector values) {
  // The size is read before release() gives the buffer away.
  const std::size_t n = values.size();
  return array_over(values.release(), n, NPY_FLOAT64);
}

Ref float64_array(OwnedBuffer<double> values) {
  const std::size_t n = values.size();
  return array_over(values.release(), n, NPY_FLOAT64);
}

Ref uint64_array(OwnedBuffer<std::uint64_t> values) {
  const std::size_t n = values.size();
  return array_over(values.release(), n, NPY_UINT64);
}

std::optional<ValueVector> read_vector_array(PyObject* obj) {
  if (!PyArray_Check(obj)) return std::nullopt;
  auto* array = reinterpret_cast<PyArrayObject*>(obj);
  if (PyArray_NDIM(array) != 1) return std::nullopt;
  PyArray_Descr* descr = PyArray_DESCR(array);
  const auto n = static_cast<std::size_t>(PyArray_DIM(array, 0));
  const npy_intp stride = PyArray_STRIDE(array, 0);
  const char* p = PyArray_BYTES(array);

  if (dtype_equivalent(descr, NPY_FLOAT64)) {
    // Any stride, reversed ones included; elements need not be aligned.
    ValueVector out = ValueVector::uninitialized(n);
    f64_vector(obj).copy_to(out.data());
    return out;
  }
  if (dtype_equivalent(descr, NPY_BOOL)) {
    ValueVector out = ValueVector::uninitialized(n);
    double* o = out.data();
    // Bools take one byte each, and p points at element 0 even when reversed: with stride -1,
    // element 2 is at p - 2.
    for (std::size_t k = 0; k < n; ++k) o[k] = p[static_cast<npy_intp>(k) * stride] != 0 ? 1.0 : 0.0;
    return out;
  }
  return std::nullopt;
}

}  // namespace morvik::py
