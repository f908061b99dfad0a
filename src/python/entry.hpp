// The six entry functions (fast-call with keywords), and fixed_price_many.
#pragma once

#include "python/handle.hpp"

namespace morvik::py {


// The arguments follow CPython's fast-call layout: nargs counts only the positional ones, and the
// values of the keywords named in kwnames follow them in args. The result is a new reference, or
// nullptr with an exception set.
PyObject* mc_price(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* fixed_price(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* fd_hullwhite_price(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* fd_blackscholes_price(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* backtest_csv(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* backtest_py(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* fixed_price_many(PyObject* self, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);

}  // namespace morvik::py
