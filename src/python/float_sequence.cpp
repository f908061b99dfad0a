/*
 * Copies the numbers of a Python sequence into a vector of doubles, stopping at the first item
 * that fails to convert.
 */
#include "python/float_sequence.hpp"

namespace morvik::py {

bool doubles_of(PyObject* seq, const char* what, std::vector<double>& out) {
  Ref fast = Ref::steal(PySequence_Fast(seq, what));
  if (!fast) return false;
  const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.get());
  out.resize(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    const double x = PyFloat_AsDouble(PySequence_Fast_GET_ITEM(fast.get(), i));
    // -1.0 is also a legitimate value, so only a pending exception makes it a failure.
    if (x == -1.0 && PyErr_Occurred()) return false;
    out[static_cast<std::size_t>(i)] = x;
  }
  return true;
}

}  // namespace morvik::py
