#include "core/fd/hull_white_operator.hpp"

#include <cmath>
#include <vector>

#include "doctest.h"
#include "fixtures.hpp"

namespace morvik::fd {
namespace {

// B's three diagonals for the step from one year back to half a year on a
// 9-node grid over a flat 5% market.
struct Step {
  std::vector<double> l = std::vector<double>(9), d = std::vector<double>(9), u = std::vector<double>(9);
  Result<void> run(ShiftRule rule) {
    const HullWhiteFd params{{testing::flat_market(0.05), 4, 0.1, 0.01, 0, 0}, {0.3, 0.02}, rule};
    ExplicitRows rows{l.data(), d.data(), u.data(), 9};
    return HullWhiteOperator(params).explicit_rows(testing::kYear, testing::kYear / 2, mesher, rows);
  }
  Mesher mesher = Mesher::uniform(4, 0.1, 0.0);
};

TEST_CASE("each row discounts at r = x + alpha, alpha's convexity part from the model's rule") {
  const models::HullWhite model(0.3, 0.02);
  const double delta = 0.5, tau = 0.5;  // the step's length and its earlier end in curve years
  for (const ShiftRule rule : {ShiftRule::StepStart, ShiftRule::StepAverage}) {
    CAPTURE(static_cast<int>(rule));
    Step step;
    REQUIRE(step.run(rule));
    const double convexity = rule == ShiftRule::StepStart ? model.convexity(tau) : model.average_convexity(tau, delta);
    // A constant is only discounted: B·1 = −(1 − rΔ/2), the flat curve's forward rate 0.05 in α.
    for (const std::size_t i : {std::size_t{0}, std::size_t{3}, std::size_t{4}, std::size_t{8}}) {
      CAPTURE(i);
      const double r = step.mesher.nodes()[i] + 0.05 + convexity;
      const double sum = (i > 0 ? step.l[i] : 0.0) + step.d[i] + (i < 8 ? step.u[i] : 0.0);
      CHECK(sum == doctest::Approx(-(1.0 - r * delta / 2)).epsilon(1e-13));
    }
    // The drift −κx pulls towards the centre: above it the row leans on the lower neighbour.
    CHECK(step.u[2] < step.l[2]);
  }
}

TEST_CASE("SHIFT reads START or AVERAGE and nothing else") {
  CHECK(*parse_shift_rule("START") == ShiftRule::StepStart);
  CHECK(*parse_shift_rule("AVERAGE") == ShiftRule::StepAverage);
  // Matching is case-sensitive, and the message repeats the text as given.
  CHECK(parse_shift_rule("start").error().render().starts_with("Invalid value 'start' for key 'SHIFT'"));
}

}  // namespace
}  // namespace morvik::fd
