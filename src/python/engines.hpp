// The engine half of each entry function: given the built Timetable and the
// converted arguments, read the model block, run the engine, report the
// statistics and return the result (a new reference), or raise.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/timetable/timetable.hpp"
#include "python/handle.hpp"

namespace morvik::py {

PyObject* run_fixed_price(const Timetable& timetable, PyObject* py_state, PyObject* dataset);

struct ImportedBatch;
// fixed_price of each batch on one `dataset`, the lock released once for all:
// a list of a price or the exception fixed_price would raise for it (a null
// batch's is its entry in `refused`, the import's exception). The statistics
// the FIXED flags ask for are not made (fixed_price with py_state None drops
// them too).
PyObject* run_fixed_prices(std::vector<std::shared_ptr<ImportedBatch>> batches, std::vector<Ref> refused,
                           PyObject* dataset);
PyObject* run_mc_price(const Timetable& timetable, PyObject* py_state, PyObject* dataset);
PyObject* run_fd_hullwhite_price(const Timetable& timetable, PyObject* py_state, PyObject* dataset);
PyObject* run_fd_blackscholes_price(const Timetable& timetable, PyObject* py_state, PyObject* dataset);
PyObject* run_backtest_py(const Timetable& timetable, PyObject* py_state, std::string base);
PyObject* run_backtest_csv(const Timetable& timetable, PyObject* py_state, std::string base);

}  // namespace morvik::py
