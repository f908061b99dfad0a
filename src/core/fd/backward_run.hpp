// The grid engine's run: the rows from the last up, each a stopping time of
// the rollback, where the row is handed to the Ledger; then on down to the
// pricing time.
#pragma once

#include "core/error.hpp"
#include "core/fd/fd_model.hpp"
#include "core/fd/fd_settings.hpp"
#include "core/ledger/ledger.hpp"
#include "core/timetable/timetable.hpp"

namespace morvik::fd {

// The final Ledger (one value per node on each track it still holds): track
// 0, the price, stands at the pricing time, or at the first row's time when
// that is earlier; every other track stands where its earliest reader left
// it, and a track a row read for the last time is gone.
Result<Ledger> backward_run(const FdSettings& settings, const Timetable& timetable,
                                         const FdModel& model);

// Track 0's value at the centre node.
Result<double> read_price(const Ledger& ledger, std::uint64_t n_x);

}  // namespace morvik::fd
