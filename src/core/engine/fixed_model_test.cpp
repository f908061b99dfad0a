/*
 * Checks the fixed model's discounting and asset values on a flat market, then how a price is read
 * from a ledger.
 */
#include "core/engine/fixed_model.hpp"

#include <cmath>

#include "doctest.h"
#include "fixtures.hpp"

namespace morvik {
namespace {

TEST_CASE("assets are worth their forwards, discounted on the base curve") {
  FixedModel model(testing::flat_market(0.05, 100.0), 0, 0);
  ValueVector discount(1.0);
  REQUIRE(model.advance(discount, testing::kYear));
  CHECK(discount[0] == doctest::Approx(std::exp(-0.05)));
  CHECK((*model.asset_value("STK", testing::kYear))[0] == doctest::Approx(100.0 * std::exp(0.05)));
  CHECK((*model.asset_value("USD", testing::kYear))[0] == 1.0);
  CHECK(model.width() == 1);
}

TEST_CASE("the price is element 0 of track 0") {
  Ledger ledger(1);
  // No event has been applied yet, so track 0 does not exist and the ledger's own error comes
  // through unchanged.
  CHECK(fixed_price_value(ledger).error().render() == "Track 0 not found");
  REQUIRE(ledger.apply_event(Op{OpKind::Plus, {}}, 0, ValueVector(2.5), 0, 0));
  CHECK(*fixed_price_value(ledger) == 2.5);
}

}  // namespace
}  // namespace morvik
