// Readers of the finite-difference model blocks: `FD` with `PRICING_TS`, then
// `HW` or `BS`.
#pragma once

#include "core/error.hpp"
#include "core/fd/black_scholes.hpp"
#include "core/fd/fd_settings.hpp"
#include "core/fd/hull_white.hpp"
#include "python/handle.hpp"

namespace morvik::py {

// The dataset's market data, the `FD` block and `PRICING_TS`, in that order.
Result<fd::FdSettings> read_fd_settings(PyObject* dataset);
// The FD settings, then `HW` with `MEANREV` and `VOL`.
Result<fd::HullWhiteFd> read_hull_white_fd(PyObject* dataset);
// The FD settings, then `BS` with `VOL` and `ASSET`.
Result<fd::BlackScholesFd> read_black_scholes_fd(PyObject* dataset);

}  // namespace morvik::py
