// The execution driver: the valuation pass forwards in row order, then
// settlement from the last row to the first into the Ledger.
#pragma once

#include "core/engine/regression_choices.hpp"
#include "core/engine/valuation_model.hpp"
#include "core/error.hpp"
#include "core/ledger/ledger.hpp"
#include "core/timetable/timetable.hpp"

namespace morvik {

// Builds the PricingState, runs the valuation pass and settlement, and returns
// the final ledger.
Result<Ledger> run_valuation(ValuationModel& model, const Timetable& timetable);

// The choice rows (Max or Min) in row order, each with whether its amount
// depends on nothing after the row's time.
std::vector<ChoiceRow> choice_rows(const Timetable& timetable);

// What a run with regression choices reports besides its ledger.
struct ChoiceFits {
  std::vector<ChoiceRow> rows;
  std::vector<double> coefficients;  // rows x row width
  std::vector<double> exercise_probability;
  ValueVector pathwise_pv;  // track 0 with every choice taken path by path
  double seconds = 0.0;     // CPU time spent in the regressions
};

// The same run with each choice row decided by regression (`rows` from
// choice_rows); the fits and statistics go to `fits`.
Result<Ledger> run_valuation(ValuationModel& model, const Timetable& timetable,
                                          const RegressionSettings& regression, std::vector<ChoiceRow> rows,
                                          ChoiceFits& fits);

}  // namespace morvik
