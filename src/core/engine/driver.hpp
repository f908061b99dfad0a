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
  double seconds = 0.0;     // time spent in the regressions, summed over threads
};

// The same run with each choice row decided by regression (`rows` from
// choice_rows); the fits and statistics go to `fits`. `chunks`: the runs of
// paths each fit sums apart (RegressionChoices; by default even ones), the
// blocks' when the same bits as a blocked run are wanted.
Result<Ledger> run_valuation(ValuationModel& model, const Timetable& timetable,
                                          const RegressionSettings& regression, std::vector<ChoiceRow> rows,
                                          ChoiceFits& fits, std::vector<FitChunk> chunks = {});

// The fits of `rows` before any is made: zeros, the rows with both sides
// known at their time (which need no fit) compared path by path.
std::vector<double> unfitted_coefficients(const RegressionSettings& regression, const std::vector<ChoiceRow>& rows);

// One block of paths in a run with regression choices whose fits span every
// block: the block's valuation pass, then its settlement down to one
// regression choice row at a time that needs a fit, where the block takes
// its share of the fit's passes (its chunks' parts), the caller adds the
// parts of every block up and hands the block the fit, by which the block
// decides its own paths. With frozen fits the block decides every row by
// itself.
class ChoiceBlock {
 public:
  // `regression` (the run's) outlives the block; `chunks` are the block's
  // pieces of the run's paths.
  ChoiceBlock(const RegressionSettings& regression, std::vector<ChoiceRow> rows, const Timetable& timetable,
              std::size_t width, Flags flags, std::vector<FitChunk> chunks);
  ~ChoiceBlock();
  ChoiceBlock(const ChoiceBlock&) = delete;
  ChoiceBlock& operator=(const ChoiceBlock&) = delete;

  Result<void> value(ValuationModel& model);
  // Settles down to the next row that waits for a fit (true) or to the end.
  Result<bool> settle_until_choice();
  // The waiting row: its place among the choice rows.
  std::size_t position() const;
  // The fit's passes over the block's chunks (RegressionChoices::measure,
  // measure_all_finite and fold), whose parts the caller adds up.
  RegressionChoices::Survey measure();
  void measure_all_finite();
  void fold(const double* fit, std::size_t step);
  const std::vector<FitPart>& parts() const;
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
