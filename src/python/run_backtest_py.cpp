#include "core/engine/backtest_model.hpp"
#include "core/engine/driver.hpp"
#include "python/call_context.hpp"
#include "python/engines.hpp"
#include "python/py_error.hpp"
#include "python/py_value_source.hpp"
#include "python/stats.hpp"

namespace morvik::py {

PyObject* run_backtest_py(const Timetable& timetable, PyObject* py_state, std::string base) {
  PyValueSource source(std::move(base), py_state);
  BacktestModel model(source);
  auto ledger = without_lock([&] { return run_valuation(model, timetable); });
  if (!ledger) return raise_runtime(evaluation_failure_text(ledger.error()));
  return finish_backtest(*ledger, py_state);
}

}  // namespace morvik::py
