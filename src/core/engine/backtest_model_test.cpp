/*
 * Pins down the backtest model's answers one by one over a constant source, without running a
 * timetable.
 */
#include "core/engine/backtest_model.hpp"

#include "core/engine/constant_value_source.hpp"
#include "doctest.h"

namespace morvik {
namespace {

TEST_CASE("values come from the source, nothing is discounted and cashflows are always recorded") {
  ConstantValueSource source("USD");
  BacktestModel model(source);
  ValueVector discount(1.0);
  REQUIRE(model.advance(discount, 123));
  // The discount passed in must come back untouched.
  CHECK(discount[0] == 1.0);
  CHECK((*model.asset_value("USD", 0))[0] == 1.0);
  CHECK((*model.asset_value("EUR", 0))[0] == 100.0);
  CHECK(model.flags() == kFlagCashflow);
}

}  // namespace
}  // namespace morvik
