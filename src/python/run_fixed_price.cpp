// fixed_price after the Timetable is built: the FIXED model from the dataset,
// the valuation run, the price from track 0, and the statistics.
#include "core/engine/driver.hpp"
#include "core/engine/fixed_model.hpp"
#include "python/dataset_reader.hpp"
#include "python/call_context.hpp"
#include "python/engines.hpp"
#include "python/key_readers.hpp"
#include "python/py_error.hpp"
#include "python/stats.hpp"

namespace morvik::py {

namespace {

Result<FixedModel, InputError> read_fixed_model(PyObject* dataset) {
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
  return FixedModel(std::move(*market), *pricing_ts, flags);
}

}  // namespace

PyObject* run_fixed_price(const Timetable& timetable, PyObject* py_state, PyObject* dataset) {
  auto model = read_fixed_model(dataset);
  if (!model) return raise_runtime(dataset_failure_text(model.error()));
  auto ledger = without_lock([&] { return run_valuation(*model, timetable); });
  if (!ledger) return raise_runtime(evaluation_failure_text(ledger.error()));
  auto price = fixed_price_value(*ledger);
  if (!price) return raise_runtime(evaluation_failure_text(price.error()));
  return finish_pricing(*price, *ledger, model->flags(), py_state);
}

}  // namespace morvik::py
