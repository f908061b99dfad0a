// The Monte Carlo model: values are vectors with one element per path; the
// caller's path source moves the paths forwards and answers asset values,
// and the curves stand in wherever it gives no numeric answer.
#pragma once

#include <cstdint>
#include <optional>

#include "core/engine/regression_choices.hpp"
#include "core/engine/valuation_model.hpp"
#include "core/error.hpp"
#include "core/ledger/ledger.hpp"
#include "core/market/dataset.hpp"
#include "core/paths/path_source.hpp"

namespace morvik {

// The parsed `MC` block with the market data and the pricing time.
struct McSettings {
  Dataset dataset;
  std::uint64_t paths = 0;
  std::uint64_t seed = 0;  // validated and kept; seeding is the path source's business
  std::int64_t pricing_ts = 0;
  Flags flags = 0;
  // Regression choices when set; each choice row by its path's own
  // comparison otherwise.
  std::optional<RegressionSettings> regression;
};

class McModel final : public ValuationModel {
 public:
  McModel(const McSettings& settings, PathSource& source);
  // Over `width` of the paths only (one block of a native source's).
  McModel(const McSettings& settings, PathSource& source, std::size_t width);

  std::int64_t start_time() const override { return settings_.pricing_ts; }
  std::size_t width() const override { return width_; }
  Flags flags() const override { return settings_.flags; }
  // One step of the path source per event time later than the last step:
  // discount *= the step factor, or [curve discount factor] when the source
  // gives no number.
  Result<void> advance(ValueVector& discount, std::int64_t t) override;
  // The source's per-path values, else [forward value].
  Result<ValueVector> asset_value(std::string_view name, std::int64_t t) override;
  // The source's values read where they lie; the base asset's 1 without a
  // curve look-up.
  Result<VectorView> asset_view(std::string_view name, std::int64_t t, ValueVector& holder) override;
  // Whatever is recorded: the price must not depend on which statistics
  // were asked for (the driver keeps each row's own cashflow record).
  bool folds_sums() const override { return true; }
  std::string_view null_time_message() const override { return "missing time"; }

 private:
  // A vector from the path source must hold one value per path or a single
  // value; anything else could not be combined with the ledger's tracks.
  Result<void> check_length(std::size_t size, std::string_view method) const;

  const McSettings& settings_;
  PathSource& source_;
  std::size_t width_;
  std::int64_t step_time_;
  CurveCursor discount_cursor_;
  ValueVector step_holder_;
  bool base_has_curve_ = false;
};

// The mean over the paths of track 0 of the settled ledger.
Result<double> mc_price_value(const Ledger& ledger);

}  // namespace morvik
