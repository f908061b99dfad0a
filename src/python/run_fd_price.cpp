// fd_hullwhite_price and fd_blackscholes_price after the Timetable is built:
// the model's record from the dataset, the backward run on the grid, the
// centre node of track 0, and the statistics. The two differ only in the
// model, so one routine serves both.
#include "core/fd/backward_run.hpp"
#include "core/fd/black_scholes.hpp"
#include "core/fd/hull_white.hpp"
#include "core/run_limits.hpp"
#include "python/call_context.hpp"
#include "python/engines.hpp"
#include "python/fd_settings_reader.hpp"
#include "python/py_error.hpp"
#include "python/stats.hpp"

namespace morvik::py {

namespace {

template <class Model, class Params>
PyObject* run_fd_price(const Timetable& timetable, PyObject* py_state, Result<Params, InputError> params) {
  if (!params) return raise_runtime(dataset_failure_text(params.error()));
  // What cannot fit first: the work limit can be lifted, memory cannot.
  if (auto ok = check_grid_fits(params->settings, timetable); !ok) return raise_runtime(dataset_failure_text(ok.error()));
  if (auto ok = check_grid_work(params->settings, timetable); !ok) return raise_runtime(dataset_failure_text(ok.error()));
  const Model model(*params);
  auto ledger = without_lock([&] { return fd::backward_run(params->settings, timetable, model); });
  if (!ledger) return raise_runtime(evaluation_failure_text(ledger.error()));
  auto price = fd::read_price(*ledger, params->settings.n_x);
  if (!price) return raise_runtime(evaluation_failure_text(price.error()));
  return finish_pricing(*price, *ledger, params->settings.flags, py_state);
}

}  // namespace

PyObject* run_fd_hullwhite_price(const Timetable& timetable, PyObject* py_state, PyObject* dataset) {
  return run_fd_price<fd::HullWhiteModel>(timetable, py_state, read_hull_white_fd(dataset));
}

PyObject* run_fd_blackscholes_price(const Timetable& timetable, PyObject* py_state, PyObject* dataset) {
  return run_fd_price<fd::BlackScholesModel>(timetable, py_state, read_black_scholes_fd(dataset));
}

}  // namespace morvik::py
