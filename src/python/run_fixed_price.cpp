// fixed_price after the Timetable is built: the FIXED settings from the
// dataset, the core's valuation, and the statistics. fixed_price_many: the
// same for many batches on one dataset, with one release of the lock.
#include <optional>
#include <vector>

#include "core/api.hpp"
#include "core/interrupt.hpp"
#include "python/dataset_reader.hpp"
#include "python/call_context.hpp"
#include "python/engines.hpp"
#include "python/events_import.hpp"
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

namespace {

// Where one contract of a batch stopped, so that its exception is the one
// fixed_price would raise for it.
enum class Stage { Priced, Timetable, Dataset, Pricing, NotRun };

struct Outcome {
  Stage stage = Stage::NotRun;
  double price = 0.0;
  std::optional<Error> error;
  std::optional<Timetable> timetable;  // released with the lock held (the batch's producer callback)
};

// The exception fixed_price raises for `o` (pending), or the price.
PyObject* outcome_object(const Outcome& o) {
  switch (o.stage) {
    case Stage::Priced:
      return PyFloat_FromDouble(o.price);
    case Stage::Timetable:
      return raise_runtime(timetable_failure_text(*o.error));
    case Stage::Dataset:
      return raise_runtime(dataset_failure_text(*o.error));
    case Stage::Pricing:
      return raise_error(*o.error);
    case Stage::NotRun:
      break;
  }
  PyErr_SetString(PyExc_SystemError, "fixed_price_many: a contract was not priced");
  return nullptr;
}

}  // namespace

PyObject* run_fixed_prices(std::vector<std::shared_ptr<ImportedBatch>> batches, std::vector<Ref> refused,
                           PyObject* dataset) {
  auto settings = read_fixed_settings(dataset);
  std::vector<Outcome> outcomes(batches.size());
  without_lock([&] {
    for (std::size_t i = 0; i < batches.size(); ++i) {
      if (!batches[i]) continue;  // refused at import: its exception is in `refused`
      if (interrupt_requested()) return;  // the rest stay NotRun; the call ends with the kept exception
      Outcome& o = outcomes[i];
      auto timetable = build_plain_timetable(std::move(batches[i]));
      if (!timetable) {
        o.stage = Stage::Timetable;
        o.error = std::move(timetable.error());
        continue;
      }
      o.timetable.emplace(std::move(*timetable));
      if (!settings) {
        o.stage = Stage::Dataset;
        o.error = settings.error();
        continue;
      }
      auto priced = api::fixed_price(*o.timetable, {settings->dataset.clone(), settings->pricing_ts, settings->flags});
      if (priced) {
        o.stage = Stage::Priced;
        o.price = priced->price;
      } else {
        o.stage = Stage::Pricing;
        o.error = std::move(priced.error());
      }
    }
  });
  if (CallContext* call = CallContext::current(); call != nullptr && call->ending()) return nullptr;
  Ref out = Ref::steal(PyList_New(static_cast<Py_ssize_t>(outcomes.size())));
  if (!out) return nullptr;
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    Ref item = refused[i] ? std::move(refused[i]) : Ref::steal(outcome_object(outcomes[i]));
    if (!item) {
      item = fetch_exception();
      if (!item || !PyErr_GivenExceptionMatches(item.get(), PyExc_Exception)) {
        restore_exception(std::move(item));  // MemoryError of the list itself, or worse: the call's end
        return nullptr;
      }
    }
    PyList_SET_ITEM(out.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return out.release();
}

}  // namespace morvik::py
