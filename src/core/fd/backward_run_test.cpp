/*
 * Prices small timetables end to end: a Black-Scholes model on a flat 5% market is handed to
 * backward_run, and the test reads either the centre node of the resulting Ledger or the text of
 * the error. The cases share one set of parameters, with 20 intervals on each side of the centre.
 */
#include "core/fd/backward_run.hpp"

#include <cmath>

#include "core/fd/black_scholes.hpp"
#include "doctest.h"
#include "fixtures.hpp"

namespace morvik::fd {
namespace {

using testing::kYear;

// Static because the model and its operator keep references to these parameters, which must
// outlive them.
const BlackScholesFd& params() {
  static const BlackScholesFd p{{testing::flat_market(0.05), 20, 1.0, 0.1, 0, 0}, {"STK", models::Volatility::flat(0.2)}};
  return p;
}

TEST_CASE("events are applied at their own times and the run ends at the pricing time") {
  const BlackScholesModel model(params());
  // A payment at one year and another at half a year, on the same track.
  const Timetable t = testing::timetable_of({{kYear / 2, "p", "+", 1.0, "USD"}, {kYear, "p", "+", 1.0, "USD"}});
  auto ledger = backward_run(params().settings, t, model);
  REQUIRE(ledger);
  // The half-year payment is discounted by exp(-0.025) = 0.9753 and the one-year payment by
  // exp(-0.05) = 0.9512, about 1.9265 together. Applying both at one year would give about 1.9025,
  // far outside the tolerance.
  CHECK(*read_price(*ledger, 20) == doctest::Approx(std::exp(-0.025) + std::exp(-0.05)).epsilon(1e-4));
}

TEST_CASE("an empty timetable and a failing event are refused with their texts") {
  const BlackScholesModel model(params());
  CHECK(backward_run(params().settings, testing::timetable_of({}), model).error().render() ==
        "Empty Timetable: there is no event to start the grid from");
  const auto e = backward_run(params().settings, testing::timetable_of({{kYear, "p", "+", 1.0, "GBP"}}), model);
  REQUIRE_FALSE(e);
  // The rendered text locates the failing row by its index, while root() yields the underlying
  // cause alone.
  CHECK(e.error().render().starts_with("Error at event:\n  #0: "));
  CHECK(e.error().root() == "Asset 'GBP' not found in snaps, expressions, or in dataset[ASSETS]");
}

}  // namespace
}  // namespace morvik::fd
