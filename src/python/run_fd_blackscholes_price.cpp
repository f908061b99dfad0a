#include "python/engines.hpp"
#include "python/py_error.hpp"

namespace morvik::py {

// Temporary: the engine lands with its own issue.
PyObject* run_fd_blackscholes_price(const Timetable&, PyObject*, PyObject*) {
  return raise_runtime("fd_blackscholes_price: the engine is not available yet");
}

}  // namespace morvik::py
