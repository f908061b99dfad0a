// fd_hullwhite_price and fd_blackscholes_price after the Timetable is built:
// the model's record from the dataset, the core's grid, the statistics.
#include "core/api.hpp"
#include "core/run_limits.hpp"
#include "python/call_context.hpp"
#include "python/engines.hpp"
#include "python/fd_settings_reader.hpp"
#include "python/py_error.hpp"
#include "python/stats.hpp"

namespace morvik::py {

namespace {

// What cannot fit first: the work limit can be lifted, memory cannot.
bool within_limits(const fd::FdSettings& settings, const Timetable& timetable) {
  if (auto ok = check_grid_fits(settings, timetable); !ok) return raise_runtime(dataset_failure_text(ok.error())), false;
  if (auto ok = check_grid_work(settings, timetable); !ok) return raise_runtime(dataset_failure_text(ok.error())), false;
  return true;
}

}  // namespace

PyObject* run_fd_hullwhite_price(const Timetable& timetable, PyObject* py_state, PyObject* dataset) {
  auto params = read_hull_white_fd(dataset);
  if (!params) return raise_runtime(dataset_failure_text(params.error()));
  if (!within_limits(params->settings, timetable)) return nullptr;
  return finish_pricing(without_lock([&] { return api::fd_hullwhite_price(timetable, *params); }), py_state);
}

PyObject* run_fd_blackscholes_price(const Timetable& timetable, PyObject* py_state, PyObject* dataset) {
  auto params = read_black_scholes_fd(dataset);
  if (!params) return raise_runtime(dataset_failure_text(params.error()));
  if (!within_limits(params->settings, timetable)) return nullptr;
  return finish_pricing(without_lock([&] { return api::fd_blackscholes_price(timetable, *params); }), py_state);
}

}  // namespace morvik::py
