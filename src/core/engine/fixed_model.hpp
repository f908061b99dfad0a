// The deterministic model: every asset is worth its forward value, every
// amount is discounted with the base curve, and there is a single path.
#pragma once

#include <cstdint>

#include "core/engine/valuation_model.hpp"
#include "core/error.hpp"
#include "core/ledger/ledger.hpp"
#include "core/market/dataset.hpp"

namespace morvik {

class FixedModel final : public ValuationModel {
 public:
  FixedModel(Dataset dataset, std::int64_t pricing_ts, Flags flags)
      : dataset_(std::move(dataset)), pricing_ts_(pricing_ts), flags_(flags) {}

  std::int64_t start_time() const override { return pricing_ts_; }
  std::size_t width() const override { return 1; }
  Flags flags() const override { return flags_; }
  // discount := [discount factor at t]; a curve failure is returned as is.
  Result<void> advance(ValueVector& discount, std::int64_t t) override;
  Result<ValueVector> asset_value(std::string_view name, std::int64_t t) override;
  std::string_view null_time_message() const override { return "No event time"; }
  // Plain schedules (`+` rows of assets) in two flat passes.
  std::optional<Ledger> run_columnar(const Timetable& timetable) override;

  const Dataset& dataset() const { return dataset_; }
  std::int64_t pricing_ts() const { return pricing_ts_; }

 private:
  Dataset dataset_;
  std::int64_t pricing_ts_;
  Flags flags_;
  // Events come in time order, so the look-ups walk their curves forwards.
  CurveCursor discount_cursor_;
  ForwardCursor forward_cursor_;
};

// Element 0 of track 0 of the settled ledger.
Result<double> fixed_price_value(const Ledger& ledger);

}  // namespace morvik
