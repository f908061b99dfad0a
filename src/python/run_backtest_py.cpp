/*
 * Backtests a timetable without the interpreter lock, while `source` takes it back for each value
 * it has to ask of Python.
 */
#include "core/api.hpp"
#include "python/call_context.hpp"
#include "python/engines.hpp"
#include "python/py_value_source.hpp"
#include "python/stats.hpp"

namespace morvik::py {

PyObject* run_backtest_py(const Timetable& timetable, PyObject* py_state, std::string base) {
  PyValueSource source(std::move(base), py_state);
  return finish_backtest(without_lock([&] { return api::backtest(timetable, source); }), py_state);
}

}  // namespace morvik::py
