// The one way adapter files include NumPy: a shared API table, imported once
// by the exec slot (numpy_api.cpp).
#pragma once

#include "python/handle.hpp"

#define PY_ARRAY_UNIQUE_SYMBOL morvik_ARRAY_API
#ifndef MORVIK_NUMPY_IMPORT
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace morvik::py {
// Imports NumPy's C API; -1 with an exception pending on failure.
int init_numpy();
}  // namespace morvik::py
