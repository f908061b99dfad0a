// mc_price after the Timetable is built: the MC settings from the dataset,
// the core's valuation over the paths of py_state (native paths run in the
// core, any other object is called for every step), and the statistics.
#include "core/api.hpp"
#include "core/run_limits.hpp"
#include "core/memory_limit.hpp"
#include "core/text.hpp"
#include "python/dataset_reader.hpp"
#include "python/call_context.hpp"
#include "python/engines.hpp"
#include "python/key_readers.hpp"
#include "python/native_paths.hpp"
#include "python/py_error.hpp"
#include "python/py_path_source.hpp"
#include "python/regression_reader.hpp"
#include "python/stats.hpp"

namespace morvik::py {

namespace {

Result<McSettings> read_mc_settings(PyObject* dataset) {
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
  MORVIK_TRY(check_width_fits("PATHS", *paths, 4 * sizeof(double)));
  auto regression = read_regression(block->get(), *paths);
  MORVIK_TRY(regression);
  return McSettings{std::move(*market), *paths, *seed, *pricing_ts, *flags, std::move(*regression)};
}

}  // namespace

PyObject* run_mc_price(const Timetable& timetable, PyObject* py_state, PyObject* dataset) {
  const BudgetSnapshot budget;  // the width's check and the footprint's, against one reading
  auto settings = read_mc_settings(dataset);
  if (!settings) return raise_runtime(dataset_failure_text(settings.error()));
  std::optional<std::uint64_t> regressors;
  if (settings->regression) regressors = settings->regression->regressors.size();
  if (auto ok = check_paths_fit("PATHS", settings->paths, timetable, settings->flags, regressors); !ok) {
    return raise_runtime(dataset_failure_text(ok.error()));
  }
  Result<api::Priced> priced = fail(Error(""));
  if (BlockSource* native = native_source_of(py_state)) {
    // Paths of the core: no Python between the events, the lock released for the whole run.
    if (native->paths() != settings->paths) {
      return raise_runtime(fill("the native paths simulate {} paths; the dataset's MC.PATHS is {}",
                                {std::to_string(native->paths()), std::to_string(settings->paths)}));
    }
    NativeUse use(py_state);
    if (!use.ok()) return nullptr;
    priced = without_lock([&] { return api::mc_price(timetable, *settings, *native); });
  } else {
    PyPathSource source(py_state);
    priced = without_lock([&] { return api::mc_price(timetable, *settings, source); });
  }
  if (priced && priced->fits && !send_regression_stats(*priced->fits, settings->regression->row_width(), py_state)) {
    return nullptr;
  }
  return finish_pricing(std::move(priced), py_state);
}

}  // namespace morvik::py
