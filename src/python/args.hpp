// Matching of fast-call arguments to named parameters, every parameter
// required and accepted by position or by name.
#pragma once

#include "python/handle.hpp"

#include <cstddef>

namespace morvik::py {

// Fills `out` with borrowed references in parameter order. On failure a
// TypeError is pending and false is returned.
bool match_arguments(const char* function, const char* const* names, std::size_t count, PyObject* const* args,
                     Py_ssize_t nargs, PyObject* kwnames, PyObject** out);

}  // namespace morvik::py
