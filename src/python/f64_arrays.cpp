/*
 * Describes float64 NumPy data as an F64Axis, a pointer with a length and byte stride, and reads
 * doubles through it. Callers test the object with is_f64_array first, because the axis builders
 * check nothing themselves. An axis borrows the array's memory and holds no reference, so the
 * array must outlive it. The flags captured when the axis is built decide between swapped,
 * unaligned and direct loads.
 */
#include "python/f64_arrays.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#include "python/numpy_api.hpp"

namespace morvik::py {

namespace {

PyArrayObject* as_array(PyObject* obj) { return reinterpret_cast<PyArrayObject*>(obj); }

double read_swapped(const char* p) {
  std::uint64_t bits;
  std::memcpy(&bits, p, sizeof bits);
  return std::bit_cast<double>(__builtin_bswap64(bits));
}

double read_unaligned(const char* p) {
  double v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

}  // namespace

double F64Axis::at(std::size_t i) const {
  const char* p = data + static_cast<std::ptrdiff_t>(i) * stride;
  // The swap test comes first because read_swapped loads through memcpy, so it also handles data
  // that is both swapped and unaligned.
  if (swapped) return read_swapped(p);
  if (!aligned) return read_unaligned(p);
  return *reinterpret_cast<const double*>(p);
}

void F64Axis::copy_to(double* out) const {
  if (size == 0) return;
  if (swapped || !aligned) {
    for (std::size_t i = 0; i < size; ++i) out[i] = at(i);
  } else if (stride == static_cast<std::ptrdiff_t>(sizeof(double))) {
    // Adjacent native doubles (stride 8) go in one block; a stride of 16 or -8 takes the loop
    // below.
    std::memcpy(out, data, size * sizeof(double));
  } else {
    for (std::size_t i = 0; i < size; ++i) {
      out[i] = *reinterpret_cast<const double*>(data + static_cast<std::ptrdiff_t>(i) * stride);
    }
  }
}

bool is_f64_array(PyObject* obj, int ndim) {
  if (!PyArray_Check(obj)) return false;
  PyArrayObject* arr = as_array(obj);
  // The type number ignores byte order, so a byte-swapped float64 array passes too and is handled
  // by the swapped flag.
  return PyArray_NDIM(arr) == ndim && PyArray_TYPE(arr) == NPY_DOUBLE;
}

F64Axis f64_vector(PyObject* obj) {
  PyArrayObject* arr = as_array(obj);
  return F64Axis{PyArray_BYTES(arr), static_cast<std::size_t>(PyArray_DIM(arr, 0)), PyArray_STRIDE(arr, 0),
                 PyArray_ISALIGNED(arr) != 0, !PyArray_ISNOTSWAPPED(arr)};
}

F64Axis f64_column(PyObject* obj, std::size_t column) {
  PyArrayObject* arr = as_array(obj);
  // With 3 columns in C order, column 2 starts at byte 16 and its rows lie 24 bytes apart.
  const char* start = PyArray_BYTES(arr) + static_cast<std::ptrdiff_t>(column) * PyArray_STRIDE(arr, 1);
  return F64Axis{start, static_cast<std::size_t>(PyArray_DIM(arr, 0)), PyArray_STRIDE(arr, 0),
                 PyArray_ISALIGNED(arr) != 0, !PyArray_ISNOTSWAPPED(arr)};
}

std::size_t f64_rows(PyObject* obj) { return static_cast<std::size_t>(PyArray_DIM(as_array(obj), 0)); }
std::size_t f64_columns(PyObject* obj) { return static_cast<std::size_t>(PyArray_DIM(as_array(obj), 1)); }

std::string describe_array_like(PyObject* obj) {
  if (!PyArray_Check(obj)) return "a '" + std::string(Py_TYPE(obj)->tp_name) + "' object";
  PyArrayObject* arr = as_array(obj);
  std::string dtype = "?";
  Ref name = Ref::steal(PyObject_Str(reinterpret_cast<PyObject*>(PyArray_DESCR(arr))));
  if (name) {
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(name.get(), &n);
    if (s != nullptr) dtype.assign(s, static_cast<std::size_t>(n));
  }
  // Drops what a failed str() or UTF-8 conversion left pending; the dtype then stays "?".
  PyErr_Clear();
  return "a " + std::to_string(PyArray_NDIM(arr)) + "-dimensional " + dtype + " array";
}

}  // namespace morvik::py
