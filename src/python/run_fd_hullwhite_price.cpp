/*
 * Prices a timetable with a Hull-White model: the dataset gives the settings, a backward run fills
 * a ledger, and the price is read from it. A failure in one of these steps sets a RuntimeError and
 * returns null.
 */
#include "core/fd/backward_run.hpp"
#include "core/fd/hull_white.hpp"
#include "python/engines.hpp"
#include "python/fd_settings_reader.hpp"
#include "python/py_error.hpp"
#include "python/stats.hpp"

namespace morvik::py {

PyObject* run_fd_hullwhite_price(const Timetable& timetable, PyObject* py_state, PyObject* dataset) {
  auto params = read_hull_white_fd(dataset);
  if (!params) return raise_runtime(dataset_failure_text(params.error()));
  const fd::HullWhiteModel model(*params);
  auto ledger = fd::backward_run(params->settings, timetable, model);
  if (!ledger) return raise_runtime(evaluation_failure_text(ledger.error()));
  auto price = fd::read_price(*ledger, params->settings.n_x);
  if (!price) return raise_runtime(evaluation_failure_text(price.error()));
  // Comes last because reporting may move records out of the ledger.
  return finish_pricing(*price, *ledger, params->settings.flags, py_state);
}

}  // namespace morvik::py
