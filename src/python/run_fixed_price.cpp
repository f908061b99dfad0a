// fixed_price after the Timetable is built: the FIXED settings from the
// dataset, the core's valuation, and the statistics.
#include "core/api.hpp"
#include "python/dataset_reader.hpp"
#include "python/call_context.hpp"
#include "python/engines.hpp"
#include "python/key_readers.hpp"
#include "python/py_error.hpp"
#include "python/stats.hpp"

namespace morvik::py {

namespace {

Result<api::FixedSettings> read_fixed_settings(PyObject* dataset) {
  auto market = parse_dataset(dataset);
  MORVIK_TRY(market);
  auto pricing_ts = required_i64(dataset, "PRICING_TS");
  MORVIK_TRY(pricing_ts);
  Flags flags = 0;
  // The block is optional: a missing or malformed FIXED means no flags.
  if (auto block = required_dict(dataset, "FIXED")) {
    auto read = read_flags(block->get());
    MORVIK_TRY(read);
    flags = *read;
  }
  return api::FixedSettings{std::move(*market), *pricing_ts, flags};
}

}  // namespace

PyObject* run_fixed_price(const Timetable& timetable, PyObject* py_state, PyObject* dataset) {
  auto settings = read_fixed_settings(dataset);
  if (!settings) return raise_runtime(dataset_failure_text(settings.error()));
  return finish_pricing(without_lock([&] { return api::fixed_price(timetable, std::move(*settings)); }), py_state);
}

}  // namespace morvik::py
