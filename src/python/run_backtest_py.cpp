#include "python/engines.hpp"
#include "python/py_error.hpp"

namespace morvik::py {

// Temporary: the engine lands with its own issue.
PyObject* run_backtest_py(const Timetable&, PyObject*, std::string) {
  return raise_runtime("backtest_py: the engine is not available yet");
}

}  // namespace morvik::py
