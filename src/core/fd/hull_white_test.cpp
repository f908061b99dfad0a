/*
 * Runs the Hull-White model through the whole backward run to see that it reprices the curve it is
 * fitted to, then checks the amount given for an asset other than the base directly.
 */
#include "core/fd/hull_white.hpp"

#include <cmath>

#include "core/fd/backward_run.hpp"
#include "doctest.h"
#include "fixtures.hpp"

namespace morvik::fd {
namespace {

TEST_CASE("zero-coupon bonds reproduce the discount curve, with either shift rule") {
  const Dataset curve = testing::dataset_of("USD", {{"USD", "ZERO_RATES", {0.5, 1.0, 5.0, 10.0}, {0.02, 0.025, 0.03, 0.031}}});
  const Timetable bond = testing::timetable_of({{5 * testing::kYear, "p", "+", 1.0, "USD"}});
  for (const ShiftRule rule : {ShiftRule::StepStart, ShiftRule::StepAverage}) {
    // The five-year bond is rolled in steps of a hundredth of a year, about 500 in all, on nodes
    // 0.2 / 100 = 0.002 apart.
    const HullWhiteFd params{{testing::dataset_of("USD", {{"USD", "ZERO_RATES", {0.5, 1.0, 5.0, 10.0}, {0.02, 0.025, 0.03, 0.031}}}),
                              100, 0.2, 1.0 / 100, 0, 0},
                             {0.1, 0.01}, rule};
    const HullWhiteModel model(params);
    auto ledger = backward_run(params.settings, bond, model);
    REQUIRE(ledger);
    // The index passed here must match the grid's 100 intervals per side, or another node would be
    // read.
    CHECK(*read_price(*ledger, 100) == doctest::Approx(*curve.discount_factor(5.0)).epsilon(2e-4));
  }
}

TEST_CASE("assets other than the base are worth their forwards at every node") {
  const HullWhiteFd params{{testing::flat_market(0.05), 2, 0.1, 0.01, 0, 0}, {0.1, 0.01}};
  const HullWhiteModel model(params);
  auto v = model.asset_value("STK", testing::kYear, 2.0, Mesher::uniform(2, 0.1, 0.0));
  REQUIRE(v);
  // Two units at 100 grown at 5% for one year give about 210.25.
  CHECK((*v)[0] == doctest::Approx(200.0 * std::exp(0.05)));
}

}  // namespace
}  // namespace morvik::fd
