// Statistics reporting to py_state.set_stat, and the end of a pricing call.
#pragma once

#include "core/api.hpp"
#include "core/engine/driver.hpp"
#include "core/error.hpp"
#include "core/flags.hpp"
#include "core/ledger/ledger.hpp"
#include "python/handle.hpp"

namespace morvik::py {

// Reports "PV_VEC", "CHOICES", "CASHFLOW" as the flags ask, then returns the
// price as a Python float; raises (returns null) when reporting fails.
PyObject* finish_pricing(double price, Ledger& ledger, Flags flags, PyObject* py_state);
// The same for a price of the core API, or raises its error.
PyObject* finish_pricing(Result<api::Priced> priced, PyObject* py_state);

// Reports what a run with regression choices found: "REGRESSION_COEFFICIENTS"
// (a float64 array, one row per choice row, `row_width` columns),
// "EXERCISE_PROBABILITY" ({event: share of paths}), "PATHWISE_PV_VEC"
// (track 0 with each choice taken path by path) and "REGRESSION_SECONDS"
// (time of the regressions themselves, summed over threads). False with an exception
// pending when an object cannot be built.
bool send_regression_stats(ChoiceFits& fits, std::size_t row_width, PyObject* py_state);

// Reports the backtest's "CASHFLOW" batches, prints the (then empty)
// cashflows and returns None; raises (returns null) on failure.
PyObject* finish_backtest(Ledger& ledger, PyObject* py_state);
// The same for a backtest of the core API, or raises its error.
PyObject* finish_backtest(Result<Ledger> ledger, PyObject* py_state);

}  // namespace morvik::py
