// fd_hullwhite_price and fd_blackscholes_price after the Timetable is built:
// the model's record from the dataset, the core's grid, the statistics.
#include "core/api.hpp"
#include "python/engines.hpp"
#include "python/fd_settings_reader.hpp"
#include "python/py_error.hpp"
#include "python/stats.hpp"

namespace morvik::py {

PyObject* run_fd_hullwhite_price(const Timetable& timetable, PyObject* py_state, PyObject* dataset) {
  auto params = read_hull_white_fd(dataset);
  if (!params) return raise_runtime(dataset_failure_text(params.error()));
  return finish_pricing(api::fd_hullwhite_price(timetable, *params), py_state);
}

PyObject* run_fd_blackscholes_price(const Timetable& timetable, PyObject* py_state, PyObject* dataset) {
  auto params = read_black_scholes_fd(dataset);
  if (!params) return raise_runtime(dataset_failure_text(params.error()));
  return finish_pricing(api::fd_blackscholes_price(timetable, *params), py_state);
}

}  // namespace morvik::py
