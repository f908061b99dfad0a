// mc_price after the Timetable is built: the MC settings from the dataset,
// the valuation run over the paths of py_state, the mean of track 0, and
// the statistics.
#include "core/engine/driver.hpp"
#include "core/engine/mc_model.hpp"
#include "core/memory_limit.hpp"
#include "core/run_limits.hpp"
#include "core/text.hpp"
#include "python/dataset_reader.hpp"
#include "python/call_context.hpp"
#include "python/engines.hpp"
#include "python/key_readers.hpp"
#include "python/py_error.hpp"
#include "python/py_path_source.hpp"
#include "python/regression_reader.hpp"
#include "python/stats.hpp"

namespace morvik::py {

namespace {

Result<McSettings, InputError> read_mc_settings(PyObject* dataset) {
  auto market = parse_dataset(dataset);
  MORVIK_TRY(market);
  auto block = required_dict(dataset, "MC");
  MORVIK_TRY(block);
  auto paths = required_u64(block->get(), "PATHS");
  MORVIK_TRY(paths);
  auto seed = required_u64(block->get(), "SEED");
  MORVIK_TRY(seed);
  auto flags = read_flags(block->get());
  MORVIK_TRY(flags);
  auto pricing_ts = required_i64(dataset, "PRICING_TS");
  MORVIK_TRY(pricing_ts);
  // A run holds a few path-long vectors at once (the discount, an asset value,
  // a track value and their product): refuse a width that cannot fit.
  if (auto fits = check_width_fits("PATHS", *paths, 4 * sizeof(double)); !fits) {
    return fail(InputError::message(std::move(fits.error())));
  }
  auto regression = read_regression(block->get(), *paths);
  if (!regression) return fail(std::move(regression.error()));
  return McSettings{std::move(*market), *paths, *seed, *pricing_ts, *flags, std::move(*regression)};
}

// Frozen coefficients must hold one row per choice row of this contract.
Result<void, InputError> check_frozen_rows(const RegressionSettings& regression, std::size_t rows) {
  if (!regression.frozen || regression.frozen_rows == rows) return {};
  return fail(InputError::message(
      fill("Invalid value for key 'COEFFICIENTS' of MC REGRESSION: the contract has {} choice rows, the array {} rows",
           {std::to_string(rows), std::to_string(regression.frozen_rows)})));
}

PyObject* run_with_regression(const Timetable& timetable, McModel& model, const McSettings& settings,
                              PyObject* py_state) {
  const RegressionSettings& regression = *settings.regression;
  std::vector<ChoiceRow> rows = choice_rows(timetable);
  if (auto ok = check_frozen_rows(regression, rows.size()); !ok) {
    return raise_runtime(dataset_failure_text(ok.error()));
  }
  ChoiceFits fits;
  auto ledger = without_lock([&] { return run_valuation(model, timetable, regression, std::move(rows), fits); });
  if (!ledger) return raise_runtime(evaluation_failure_text(ledger.error()));
  auto price = mc_price_value(*ledger);
  if (!price) return raise_runtime(evaluation_failure_text(price.error()));
  if (!send_regression_stats(fits, regression.row_width(), py_state)) return nullptr;
  return finish_pricing(*price, *ledger, settings.flags, py_state);
}

}  // namespace

PyObject* run_mc_price(const Timetable& timetable, PyObject* py_state, PyObject* dataset) {
  auto settings = read_mc_settings(dataset);
  if (!settings) return raise_runtime(dataset_failure_text(settings.error()));
  if (auto ok = check_paths_fit("PATHS", settings->paths, timetable, settings->flags); !ok) {
    return raise_runtime(dataset_failure_text(ok.error()));
  }
  PyPathSource source(py_state);
  McModel model(*settings, source);
  if (settings->regression) return run_with_regression(timetable, model, *settings, py_state);
  auto ledger = without_lock([&] { return run_valuation(model, timetable); });
  if (!ledger) return raise_runtime(evaluation_failure_text(ledger.error()));
  auto price = mc_price_value(*ledger);
  if (!price) return raise_runtime(evaluation_failure_text(price.error()));
  return finish_pricing(*price, *ledger, settings->flags, py_state);
}

}  // namespace morvik::py
