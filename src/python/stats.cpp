#include "python/stats.hpp"

#include <cstdio>

#include "python/arrow_export.hpp"
#include "python/call_context.hpp"
#include "python/numpy_bridge.hpp"
#include "python/py_error.hpp"

namespace morvik::py {

namespace {

// Calls py_state.set_stat(key, value). A missing method or a raising call is
// ignored: statistics never fail the call that reports them. An exception
// that is not an `Exception` (Ctrl-C) is kept and ends the call instead
// (clear_exception), and no further statistic is sent.
void send_stat(PyObject* py_state, const char* key, const Ref& value) {
  CallContext::Reacquire python;
  if (!python.ready()) {
    clear_exception();
    return;
  }
  Ref method = Ref::steal(PyObject_GetAttrString(py_state, "set_stat"));
  if (!method) {
    clear_exception();
    return;
  }
  Ref key_text = Ref::steal(PyUnicode_FromString(key));
  if (!key_text) {
    clear_exception();
    return;
  }
  PyObject* args[] = {key_text.get(), value.get()};
  // The call borrows both arguments; `key_text` and `value` still own them afterwards.
  Ref result = Ref::steal(PyObject_Vectorcall(method.get(), args, 2, nullptr));
  if (!result) clear_exception();
}

// The dict takes its own references to key and value. Setting a key twice keeps the later value,
// and false leaves the Python exception pending.
bool set_item(PyObject* dict, std::uint64_t key, const Ref& value) {
  Ref k = Ref::steal(PyLong_FromUnsignedLongLong(key));
  return k && PyDict_SetItem(dict, k.get(), value.get()) == 0;
}

// {event: {track: uint64 array}}
Ref choices_dict(std::vector<EventChoices> choices) {
  // An empty Ref returned from here on means that building failed, and the partly filled dicts are
  // released with their Refs. No records at all still give an empty dict.
  Ref out = Ref::steal(PyDict_New());
  if (!out) return {};
  for (EventChoices& event : choices) {
    Ref per_track = Ref::steal(PyDict_New());
    if (!per_track) return {};
    for (ChoiceRecord& record : event.tracks) {
      Ref array = uint64_array(std::move(record.choice));
      if (!array || !set_item(per_track.get(), record.track, array)) return {};
    }
    if (!set_item(out.get(), event.event, per_track)) return {};
  }
  return out;
}

// {track: {event: float64 array}}
Ref cashflows_dict(std::vector<TrackCashflows> cashflows) {
  Ref out = Ref::steal(PyDict_New());
  if (!out) return {};
  for (TrackCashflows& track : cashflows) {
    Ref per_event = Ref::steal(PyDict_New());
    if (!per_event) return {};
    for (CashflowRecord& record : track.records) {
      Ref array = float64_array(std::move(record.amount));
      if (!array || !set_item(per_event.get(), record.event, array)) return {};
    }
    if (!set_item(out.get(), track.track, per_event)) return {};
  }
  return out;
}

// {track: RecordBatch(index: uint64, value: float64)}, one row per record.
Ref cashflow_batches(std::vector<TrackCashflows> cashflows) {
  Ref out = Ref::steal(PyDict_New());
  if (!out) return {};
  for (TrackCashflows& track : cashflows) {
    const std::size_t n = track.records.size();
    OwnedBuffer<std::uint64_t> index(n);
    OwnedBuffer<double> value(n);
    for (std::size_t k = 0; k < n; ++k) {
      index[k] = track.records[k].event;
      // Only element 0 is read, so an amount must hold at least one element. Row k pairs both
      // columns: event 5 with amount 2.5 gives index 5 and value 2.5.
      value[k] = track.records[k].amount[0];
    }
    // Swapping with an empty vector gives the memory back before the batch is built, which clear()
    // need not do.
    std::vector<CashflowRecord>().swap(track.records);  // the columns hold the values now
    Ref batch = cashflow_record_batch(std::move(index), std::move(value));
    if (!batch || !set_item(out.get(), track.track, batch)) return {};
  }
  return out;
}

}  // namespace

PyObject* finish_pricing(double price, Ledger& ledger, Flags flags, PyObject* py_state) {
  if (flags & kFlagPvVec) {
    // Nothing reads track 0 after the price: its values move to the array
    // instead of a path-long copy (and its page faults) on this thread.
    auto track0 = ledger.take_track(0);
    if (!track0) return raise_runtime(evaluation_failure_text(track0.error()));
    Ref array = float64_array(std::move(*track0));
    if (!array) return nullptr;
    send_stat(py_state, "PV_VEC", array);
  }
  if (flags & kFlagChoices) {
    Ref choices = choices_dict(ledger.take_choices());
    if (!choices) return nullptr;
    send_stat(py_state, "CHOICES", choices);
  }
  if (flags & kFlagCashflow) {
    Ref cashflows = cashflows_dict(ledger.take_cashflows());
    if (!cashflows) return nullptr;
    send_stat(py_state, "CASHFLOW", cashflows);
  }
  return PyFloat_FromDouble(price);
}

// Needs `row_width` coefficients and one exercise probability for each row in `fits`. False means
// an object could not be built and its exception is pending; statistics sent before that point
// stay sent.
bool send_regression_stats(ChoiceFits& fits, std::size_t row_width, PyObject* py_state) {
  const std::size_t rows = fits.rows.size();
  OwnedBuffer<double> flat(rows * row_width);
  // The coefficients lie row by row, which is the order reshape assumes by default: with a
  // `row_width` of 3, row 2 starts at index 6.
  for (std::size_t i = 0; i < rows * row_width; ++i) flat[i] = fits.coefficients[i];
  Ref vector = float64_array(std::move(flat));
  if (!vector) return false;
  // The "n" format reads a Py_ssize_t from the variable arguments, where nothing converts the
  // type, so both casts are needed.
  Ref matrix = Ref::steal(PyObject_CallMethod(vector.get(), "reshape", "nn", static_cast<Py_ssize_t>(rows),
                                              static_cast<Py_ssize_t>(row_width)));
  if (!matrix) return false;
  send_stat(py_state, "REGRESSION_COEFFICIENTS", matrix);

  Ref probabilities = Ref::steal(PyDict_New());
  if (!probabilities) return false;
  for (std::size_t r = 0; r < rows; ++r) {
    Ref p = Ref::steal(PyFloat_FromDouble(fits.exercise_probability[r]));
    if (!p || !set_item(probabilities.get(), fits.rows[r].event, p)) return false;
  }
  send_stat(py_state, "EXERCISE_PROBABILITY", probabilities);

  // The values are moved out, so `fits.pathwise_pv` must not be read after this.
  Ref pathwise = float64_array(std::move(fits.pathwise_pv));
  if (!pathwise) return false;
  send_stat(py_state, "PATHWISE_PV_VEC", pathwise);

  Ref seconds = Ref::steal(PyFloat_FromDouble(fits.seconds));
  if (!seconds) return false;
  send_stat(py_state, "REGRESSION_SECONDS", seconds);
  return true;
}

// Cash flows are sent on every backtest; unlike pricing, no flag selects them.
PyObject* finish_backtest(Ledger& ledger, PyObject* py_state) {
  Ref batches = cashflow_batches(ledger.take_cashflows());
  if (!batches) return nullptr;  // pyarrow's own exception, unchanged
  send_stat(py_state, "CASHFLOW", batches);
  // Reporting took the records out, so this prints nothing; it stays so that
  // the print follows the records wherever they are kept.
  ledger.print_cashflows(stdout);
  Py_RETURN_NONE;
}

// `priced` is taken by value, so its ledger lives until the reporting is done.
PyObject* finish_pricing(Result<api::Priced> priced, PyObject* py_state) {
  if (!priced) return raise_error(priced.error());
  return finish_pricing(priced->price, priced->ledger, priced->flags, py_state);
}

PyObject* finish_backtest(Result<Ledger> ledger, PyObject* py_state) {
  if (!ledger) return raise_error(ledger.error());
  return finish_backtest(*ledger, py_state);
}

}  // namespace morvik::py
