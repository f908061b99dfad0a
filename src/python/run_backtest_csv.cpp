#include "python/engines.hpp"
#include "python/py_error.hpp"

namespace morvik::py {

// Temporary: the engine lands with its own issue.
PyObject* run_backtest_csv(const Timetable&, PyObject*, std::string) {
  return raise_runtime("backtest_csv: the engine is not available yet");
}

}  // namespace morvik::py
