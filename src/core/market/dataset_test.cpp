/*
 * Builds small datasets through a fixture and checks which curve each query reads, then how a
 * failed look-up is wrapped on its way out.
 */
#include "core/market/dataset.hpp"

#include <cmath>

#include "doctest.h"
#include "fixtures.hpp"

namespace morvik {
namespace {

using testing::dataset_of;

TEST_CASE("forwards, discount factors and rates come from the named curves") {
  const Dataset d = dataset_of("USD", {{"USD", "ZERO_RATES", {1.0, 2.0}, {0.02, 0.03}},
                                       {"EUR", "FORWARDS", {1.0, 2.0}, {1.1, 1.2}}});
  // Exact, because the base asset returns a constant without any interpolation.
  CHECK(*d.forward_value("USD", 1.5) == 1.0);
  CHECK(*d.forward_value("EUR", 2.0) == doctest::Approx(1.2));
  CHECK(*d.discount_factor(2.0) == doctest::Approx(std::exp(-0.06)));
  CurveCursor cursor;
  CHECK(*d.discount_factor(1.5, cursor) == *d.discount_factor(1.5));
  // The integrated rates are 0.06 at 2 and 0.02 at 1, so the average over that year is 0.04, above
  // both quoted rates.
  CHECK(*d.discount_rate(2.0, 1.0) == doctest::Approx(0.04));
}

TEST_CASE("failures name the asset or the look-up") {
  const Dataset d = dataset_of("USD", {{"USD", "ZERO_RATES", {1.0, 2.0}, {0.02, 0.03}}});
  CHECK(d.forward_value("GBP", 1.0).error().render() ==
        "Asset 'GBP' not found in snaps, expressions, or in dataset[ASSETS]");
  CHECK(d.discount_factor(3.0).error().render() ==
        "Error in 'discount factor' value at 3, caused by \n'Error: Interpolation out of range at time 3.\n Perhaps "
        "the time range in forwards/discount data is too short.'");
  // Time 1.0 is on the curve and 3.0 is not, so the root error names 3, while the outer text names
  // the asset and prints the second time first.
  CHECK(d.asset_rate("USD", 1.0, 3.0).error().root().starts_with("Error: Interpolation out of range at time 3."));
  CHECK(d.asset_rate("USD", 1.0, 3.0).error().render().starts_with("Error in 'USD' rate from time 3 to 1, caused by"));
  CHECK(year_fraction(testing::kYear, 0) == 1.0);
}

}  // namespace
}  // namespace morvik
