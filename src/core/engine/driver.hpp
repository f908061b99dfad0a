// The execution driver: the valuation pass forwards in row order, then
// settlement from the last row to the first into the Ledger.
#pragma once

#include <memory>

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

// One block of paths in a run with regression choices whose fits span every
// block: the block's valuation pass, then its settlement down to one
// regression choice row at a time, where the caller fits the row over all
// blocks' paths and hands the block the fit, by which the block decides its
// own paths. With frozen fits the block decides every row by itself.
class ChoiceBlock {
 public:
  // `regression` (the run's) outlives the block.
  ChoiceBlock(const RegressionSettings& regression, std::vector<ChoiceRow> rows, const Timetable& timetable,
              std::size_t width, Flags flags);
  ~ChoiceBlock();
  ChoiceBlock(const ChoiceBlock&) = delete;
  ChoiceBlock& operator=(const ChoiceBlock&) = delete;

  Result<void> value(ValuationModel& model);
  // Settles down to the next row that waits for a fit (true) or to the end.
  Result<bool> settle_until_choice();
  // The waiting row: its place among the choice rows, kind, amount,
  // continuation (null when its track has no value yet), and the discount
  // and regressors captured at it.
  std::size_t position() const;
  OpKind kind() const;
  const ValueVector& amount() const;
  const ValueVector* continuation() const;
  const ValueVector& discount() const;
  const std::vector<ValueVector>& regressors() const;
  // The waiting row's paths surveyed for its fit.
  RegressionChoices::Survey survey() const;
  // The waiting row decided by `fit` (row_width() numbers) and settled.
  Result<void> resume(const double* fit);

  Ledger take_ledger();
  // Track 0 of the pathwise ledger.
  Result<ValueVector> take_pathwise();
  // Per choice row: the block's paths on which it is the first one taken.
  std::vector<std::size_t> first_taken_counts() const;
  double seconds() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace morvik
