/*
 * Compares curve values with hand-worked ones, the hinted look-up with the plain one, and the
 * refusals with their exact texts.
 */
#include "core/market/asset_curve.hpp"

#include <cmath>

#include "doctest.h"

namespace morvik {
namespace {

TEST_CASE("the curve rule: forwards in log, zero rates integrated, linear between knots") {
  auto fwd = AssetCurve::from_points("FORWARDS", false, {1.0, 2.0}, {100.0, 110.0});
  REQUIRE(fwd);
  CHECK(*fwd->log_value(1.0) == std::log(100.0));
  CHECK(*fwd->log_value(1.5) == doctest::Approx((std::log(100.0) + std::log(110.0)) / 2));
  // The origin segment: from (0, 0) to the first knot.
  CHECK(*fwd->log_value(0.5) == doctest::Approx(0.5 * std::log(100.0)));
  // The stored log-values are 0.5 x 0.02 = 0.01 and 2.0 x 0.03 = 0.06, which the two checks below
  // rely on.
  auto zero = AssetCurve::from_points("ZERO_RATES", true, {0.5, 2.0}, {0.02, 0.03});
  REQUIRE(zero);
  CHECK(*zero->log_value(2.0) == doctest::Approx(0.06));
  CHECK(*zero->average_rate(2.0, 0.5) == doctest::Approx((0.06 - 0.01) / 1.5));
}

TEST_CASE("the hinted look-up agrees with the search on a walk in both directions") {
  // Starting at time 0 switches the origin segment off, so every look-up here goes through an
  // interval.
  auto c = AssetCurve::from_points("ZERO_RATES", false, {0.0, 1.0, 2.0, 5.0, 10.0}, {0.01, 0.02, 0.025, 0.03, 0.031});
  REQUIRE(c);
  std::size_t hint = 0;
  // The hint carries over between steps: 1.0 to 4.9 moves to the next interval, while 10.0 to 2.5
  // and 0.1 to 7.0 fall back to the search. Exact equality holds because both overloads end in the
  // same interpolate call with the same index.
  for (double t : {0.0, 0.3, 1.0, 4.9, 10.0, 2.5, 0.1, 7.0}) CHECK(*c->log_value(t, hint) == *c->log_value(t));
}

TEST_CASE("errors: beyond the last knot, unknown kinds, unsorted times") {
  auto c = AssetCurve::from_points("FORWARDS", false, {0.0, 1.0}, {1.0, 1.1});
  REQUIRE(c);
  CHECK(c->log_value(1.5).error().render() ==
        "Error: Interpolation out of range at time 1.5.\n Perhaps the time range in forwards/discount data is too short.");
  CHECK(AssetCurve::from_points("SPOT", false, {0.0}, {1.0}).error().render() == "Unknown asset type SPOT");
  // Equal times are refused too, since their interval would have zero width.
  CHECK(AssetCurve::from_points("FORWARDS", false, {1.0, 1.0}, {1.0, 1.0}).error().render() ==
        "BuilderError Values in the x axis need to be strictly monotonic rising");
  CHECK(AssetCurve::build(false, {}, {}).error().render() ==
        "BuilderError A curve needs at least one point and as many values as times");
}

}  // namespace
}  // namespace morvik
