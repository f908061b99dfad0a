// Replaying a Timetable against observed values: every asset is worth what
// the value source says at the event's time, nothing is discounted, there is
// one path, and every event's cashflow is recorded.
#pragma once

#include "core/engine/sources.hpp"
#include "core/engine/valuation_model.hpp"

namespace morvik {

class BacktestModel final : public ValuationModel {
 public:
  explicit BacktestModel(ValueSource& source) : source_(source) {}

  std::int64_t start_time() const override { return 0; }
  std::size_t width() const override { return 1; }
  Flags flags() const override { return kFlagCashflow; }
  Result<void> advance(ValueVector&, std::int64_t) override { return {}; }
  Result<ValueVector> asset_value(std::string_view name, std::int64_t t) override;
  std::string_view null_time_message() const override { return "No event time"; }

 private:
  ValueSource& source_;
};

}  // namespace morvik
