// The engine half of each entry function: given the built Timetable and the
// converted arguments, read the model block, run the engine, report the
// statistics and return the result (a new reference), or raise.
#pragma once

#include <string>

#include "core/timetable/timetable.hpp"
#include "python/handle.hpp"

namespace morvik::py {

PyObject* run_fixed_price(const Timetable& timetable, PyObject* py_state, PyObject* dataset);
PyObject* run_mc_price(const Timetable& timetable, PyObject* py_state, PyObject* dataset);
PyObject* run_fd_hullwhite_price(const Timetable& timetable, PyObject* py_state, PyObject* dataset);
PyObject* run_fd_blackscholes_price(const Timetable& timetable, PyObject* py_state, PyObject* dataset);
PyObject* run_backtest_py(const Timetable& timetable, PyObject* py_state, std::string base);
PyObject* run_backtest_csv(const Timetable& timetable, PyObject* py_state, std::string base);

}  // namespace morvik::py
