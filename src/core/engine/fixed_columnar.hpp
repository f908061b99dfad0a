// Fixed pricing of plain schedules in two flat passes over the columns.
//
// A contract whose every row pays (`+`) a quantity of an asset into a track
// needs none of the general driver's machinery: no nodes, no snaps, no
// expressions. The dictionaries are decoded once per key, nulls are checked
// once per column, and one pass from the last row to the first discounts
// each amount and adds it to its track, in the order settlement adds them.
// The result is bit for bit the general path's.
#pragma once

#include <cstdint>
#include <optional>

#include "core/flags.hpp"
#include "core/ledger/ledger.hpp"
#include "core/market/dataset.hpp"
#include "core/timetable/timetable.hpp"

namespace morvik {

// The settled ledger, or nothing when the contract is not such a schedule or
// any row would fail: the caller then runs the general path, which produces
// the failure with its own message. Recorded cashflows also take the general
// path (they keep every row apart).
std::optional<Ledger> run_fixed_columnar(const Dataset& dataset, std::int64_t pricing_ts, Flags flags,
                                         const Timetable& timetable);

}  // namespace morvik
