// fd_hullwhite_price and fd_blackscholes_price after the Timetable is built:
// the model's record from the dataset, the core's grid, the statistics.
#include <optional>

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
Result<void> within_limits(const fd::FdSettings& settings, const Timetable& timetable) {
  MORVIK_TRY(check_grid_fits(settings, timetable));
  return check_grid_work(settings, timetable);
}

// The limits need no Python (the memory budget reads /proc and the cgroup
// files), so they are checked with the run, in the same stretch without the
// lock: threads pricing many small grids wait less for each other.
template <class Run>
PyObject* price_on_grid(const fd::FdSettings& settings, const Timetable& timetable, PyObject* py_state, Run run) {
  std::optional<Error> refused;
  auto priced = without_lock([&]() -> Result<api::Priced> {
    if (auto ok = within_limits(settings, timetable); !ok) {
      refused = ok.error();
      return fail(std::move(ok.error()));
    }
    return run();
  });
  if (refused) return raise_runtime(dataset_failure_text(*refused));
  return finish_pricing(std::move(priced), py_state);
}

}  // namespace

PyObject* run_fd_hullwhite_price(const Timetable& timetable, PyObject* py_state, PyObject* dataset) {
  auto params = read_hull_white_fd(dataset);
  if (!params) return raise_runtime(dataset_failure_text(params.error()));
  return price_on_grid(params->settings, timetable, py_state,
                       [&] { return api::fd_hullwhite_price(timetable, *params); });
}

PyObject* run_fd_blackscholes_price(const Timetable& timetable, PyObject* py_state, PyObject* dataset) {
  auto params = read_black_scholes_fd(dataset);
  if (!params) return raise_runtime(dataset_failure_text(params.error()));
  return price_on_grid(params->settings, timetable, py_state,
                       [&] { return api::fd_blackscholes_price(timetable, *params); });
}

}  // namespace morvik::py
