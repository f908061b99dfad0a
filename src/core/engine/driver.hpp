// The execution driver: the valuation pass forwards in row order, then
// settlement from the last row to the first into the Ledger.
#pragma once

#include "core/engine/valuation_model.hpp"
#include "core/error.hpp"
#include "core/ledger/ledger.hpp"
#include "core/timetable/timetable.hpp"

namespace morvik {

// Builds the PricingState, runs the valuation pass and settlement, and returns
// the final ledger.
Result<Ledger> run_valuation(ValuationModel& model, const Timetable& timetable);

}  // namespace morvik
