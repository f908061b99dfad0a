// From the caller's events object to a Timetable: the columnar import
// (capsules or a pyarrow RecordBatch), the column checks, the expressions.
#pragma once

#include <memory>

#include "core/error.hpp"
#include "core/timetable/timetable.hpp"
#include "python/handle.hpp"

namespace morvik::py {

struct ImportedBatch;  // owns the Arrow C structures; released exactly once

// Imports `events_rb`. On failure returns null with a Python exception pending
// (the caller reports it as an argument error for `events_rb`).
std::shared_ptr<ImportedBatch> import_events(PyObject* events_rb);

// Finds and checks the five columns, reads the expressions dictionary and
// builds the Timetable.
Result<Timetable> build_timetable(std::shared_ptr<ImportedBatch> batch, PyObject* expressions);

// The same without phrases or snappers. Reads no Python object, so it may run
// without the lock; the Timetable keeps the batch alive, and the batch's
// release (the producer's callback) must run with the lock held.
Result<Timetable> build_plain_timetable(std::shared_ptr<ImportedBatch> batch);

}  // namespace morvik::py
