// Reads the `expressions` dictionary into snapper and phrase records.
#pragma once

#include "core/error.hpp"
#include "core/timetable/expression.hpp"
#include "python/handle.hpp"

namespace morvik::py {

// Walks the items in the dictionary's iteration order and stops at the first
// failure.
Result<ExpressionMaps> read_expressions(PyObject* expressions);

}  // namespace morvik::py
