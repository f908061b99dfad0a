/*
 * Backtests a timetable without the interpreter lock and without asking `py_state` for values;
 * that object only receives the statistics.
 */
#include "core/api.hpp"
#include "python/call_context.hpp"
#include "python/engines.hpp"
#include "python/stats.hpp"

namespace morvik::py {

PyObject* run_backtest_csv(const Timetable& timetable, PyObject* py_state, std::string base) {
  return finish_backtest(without_lock([&] { return api::backtest_constant(timetable, std::move(base)); }), py_state);
}

}  // namespace morvik::py
