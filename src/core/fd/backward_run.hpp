// Backward induction on the grid: from the last row's time to the pricing
// time, stepping on a fixed ladder and stopping at every event time to apply
// the event to the Ledger.
#pragma once

#include "core/error.hpp"
#include "core/fd/fd_model.hpp"
#include "core/fd/fd_settings.hpp"
#include "core/ledger/ledger.hpp"
#include "core/timetable/timetable.hpp"

namespace morvik::fd {

// The final Ledger (one value per node on every track), standing at the
// pricing time, or at the first row's time when that is earlier.
Result<Ledger> backward_run(const FdSettings& settings, const Timetable& timetable,
                                         const FdModel& model);

// Track 0's value at the centre node.
Result<double> read_price(const Ledger& ledger, std::uint64_t n_x);

}  // namespace morvik::fd
