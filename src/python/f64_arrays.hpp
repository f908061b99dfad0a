// Reading float64 NumPy arrays in place, whatever their strides, alignment
// or byte order, so that each value is copied exactly once into core storage.
#pragma once

#include <cstddef>
#include <string>

#include "python/handle.hpp"

namespace morvik::py {

// A float64 array's elements along one axis, read where they lie.
struct F64Axis {
  const char* data = nullptr;
  std::size_t size = 0;
  std::ptrdiff_t stride = 0;  // in bytes, may be negative or zero
  bool aligned = true;
  bool swapped = false;       // stored in the other byte order

  double at(std::size_t i) const;
  // Copies the elements into out[0 .. size).
  void copy_to(double* out) const;
};

// True for a NumPy array (or subclass) of dtype float64 with `ndim` dimensions.
bool is_f64_array(PyObject* obj, int ndim);

// The array's only axis; `obj` must satisfy is_f64_array(obj, 1).
F64Axis f64_vector(PyObject* obj);
// Column `column` of a two-dimensional array; `obj` must satisfy
// is_f64_array(obj, 2) and have more than `column` columns.
F64Axis f64_column(PyObject* obj, std::size_t column);
// Rows and columns of a two-dimensional array.
std::size_t f64_rows(PyObject* obj);
std::size_t f64_columns(PyObject* obj);

// "a 2-dimensional int64 array" or "a 'list' object": what was received,
// for error messages.
std::string describe_array_like(PyObject* obj);

}  // namespace morvik::py
