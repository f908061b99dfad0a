/*
 * Checks the model without a rollback: the grid offset it reports, then the asset amounts it gives
 * on a mesher laid with that offset.
 */
#include "core/fd/black_scholes.hpp"

#include <cmath>

#include "doctest.h"
#include "fixtures.hpp"

namespace morvik::fd {
namespace {

TEST_CASE("the grid is centred on the log of the forward at the pricing time, and the asset is e^y there") {
  const BlackScholesFd params{{testing::flat_market(0.05, 80.0), 2, 1.0, 0.01, 0, 0}, {"STK", models::Volatility::flat(0.2)}};
  const BlackScholesModel model(params);
  CHECK(*model.grid_offset() == doctest::Approx(std::log(80.0)));
  // With two intervals per side and a half-width of 1, the five nodes are log(80) plus 1, 0.5, 0,
  // -0.5 and -1.
  const Mesher mesher = Mesher::uniform(2, 1.0, *model.grid_offset());
  auto v = model.asset_value("STK", testing::kYear, 2.0, mesher);
  REQUIRE(v);
  REQUIRE(v->size() == 5);
  CHECK((*v)[2] == doctest::Approx(160.0));
  // Nodes descend, so index 0 is the top edge: 2 · 80 · e, about 434.9.
  CHECK((*v)[0] == doctest::Approx(160.0 * std::exp(1.0)));
  // Any other asset is its forward, one value for every node.
  CHECK(model.asset_value("USD", testing::kYear, 3.0, mesher)->to_text() == "[3]");
}

}  // namespace
}  // namespace morvik::fd
