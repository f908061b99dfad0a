#include "python/stats.hpp"

#include "python/py_error.hpp"

namespace morvik::py {

// Temporary until statistics reporting lands: no statistics are sent.
PyObject* finish_pricing(double price, Ledger&, Flags, PyObject*) { return PyFloat_FromDouble(price); }
PyObject* finish_backtest(Ledger&, PyObject*) { Py_RETURN_NONE; }

}  // namespace morvik::py
