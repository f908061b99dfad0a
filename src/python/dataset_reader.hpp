// The market-data part of the `dataset` dictionary: `BASE` and `ASSETS`.
#pragma once

#include "core/error.hpp"
#include "core/market/dataset.hpp"
#include "python/handle.hpp"

namespace morvik::py {

// Reads `BASE` and every `ASSETS` entry, name -> (type, 2-D float64 array),
// copying the first two columns of each array once.
Result<Dataset> parse_dataset(PyObject* dataset);

}  // namespace morvik::py
