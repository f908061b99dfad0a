// The optional `REGRESSION` key of the `MC` block: regression choices.
#pragma once

#include <optional>

#include "core/error.hpp"
#include "core/engine/regression_choices.hpp"
#include "python/handle.hpp"

namespace morvik::py {

// Nothing when the block has no `REGRESSION` key; otherwise its settings,
// checked against the number of paths (every fit needs at least as many
// paths as basis terms).
Result<std::optional<RegressionSettings>> read_regression(PyObject* mc_block, std::uint64_t paths);

}  // namespace morvik::py
