#include "python/events_import.hpp"

namespace morvik::py {

struct ImportedBatch {};

std::shared_ptr<ImportedBatch> import_events(PyObject*) {
  PyErr_SetString(PyExc_NotImplementedError, "events import pending");
  return nullptr;
}

Result<Timetable, TimetableError> build_timetable(std::shared_ptr<ImportedBatch>, PyObject*) {
  return fail(TimetableError::events(OpError::message("pending")));
}

}  // namespace morvik::py
