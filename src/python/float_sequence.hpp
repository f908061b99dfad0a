// Floats out of any Python sequence of numbers (a list, a tuple, an array),
// for the few settings that come as short sequences.
#pragma once

#include <vector>

#include "python/handle.hpp"

namespace morvik::py {

// Every item of `seq` as a double into `out`; false with the Python error
// set when `seq` is not a sequence (`what` is then the message) or an item
// is not a number.
bool doubles_of(PyObject* seq, const char* what, std::vector<double>& out);

}  // namespace morvik::py
