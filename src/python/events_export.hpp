// A contract's events batch handed to the engine straight from its columns:
// the Arrow PyCapsule pair made here, without pyarrow's export (which costs
// more than pricing a swap on the curves).
#pragma once

#include "python/handle.hpp"

namespace morvik::py {

// events_capsules(time, track, op, quantity, unit, tracks, ops, units):
// (schema capsule, array capsule) of the events batch whose columns are the
// five int64/float64 buffers (one length) and whose dictionaries are the
// three sequences of str. The values are copied: the capsules own all they
// point at.
PyObject* events_capsules(PyObject* self, PyObject* const* args, Py_ssize_t nargs);

}  // namespace morvik::py
