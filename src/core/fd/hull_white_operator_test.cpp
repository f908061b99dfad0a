/*
 * Pins the closed-form convexity terms against hand-written formulas, at zero, tiny and ordinary
 * mean reversion, and the exact spelling of the shift rule.
 */
#include "core/fd/hull_white_operator.hpp"

#include <cmath>

#include "doctest.h"

namespace morvik::fd {
namespace {

TEST_CASE("the convexity shift and its step average reach their small-kappa limits") {
  const double sigma = 0.01, tau = 2.0, delta = 0.5;
  CHECK(HullWhiteOperator::shift(0.0, sigma, tau) == doctest::Approx(sigma * sigma * tau * tau / 2));
  // At κ = 1e-9 the denominator is still nonzero, so this runs the general formula, not the limit
  // branch, and shows the two join up.
  CHECK(HullWhiteOperator::shift(1e-9, sigma, tau) == doctest::Approx(sigma * sigma * tau * tau / 2).epsilon(1e-6));
  const double kappa = 0.3;
  const double closed = sigma * sigma / (2 * kappa * kappa) * std::pow(1 - std::exp(-kappa * tau), 2);
  CHECK(HullWhiteOperator::shift(kappa, sigma, tau) == doctest::Approx(closed));
  // With τ = 2 and Δ = 0.5 this is σ²·15.25/6, against σ²·2 for the shift at τ alone.
  const double limit = sigma * sigma * (3 * tau * tau + 3 * tau * delta + delta * delta) / 6;
  CHECK(HullWhiteOperator::average_shift(0.0, sigma, tau, delta) == doctest::Approx(limit));
  // κ·Δ = 5e-8 here, so q1 and q2 sum their series.
  CHECK(HullWhiteOperator::average_shift(1e-7, sigma, tau, delta) == doctest::Approx(limit).epsilon(1e-6));
  // The average lies between the shifts at the two ends of the step.
  const double avg = HullWhiteOperator::average_shift(kappa, sigma, tau, delta);
  CHECK(avg > HullWhiteOperator::shift(kappa, sigma, tau));
  CHECK(avg < HullWhiteOperator::shift(kappa, sigma, tau + delta));
}

TEST_CASE("SHIFT reads START or AVERAGE and nothing else") {
  CHECK(*parse_shift_rule("START") == ShiftRule::StepStart);
  CHECK(*parse_shift_rule("AVERAGE") == ShiftRule::StepAverage);
  // Matching is case-sensitive, and the message repeats the text as given.
  CHECK(parse_shift_rule("start").error().render().starts_with("Invalid value 'start' for key 'SHIFT'"));
}

}  // namespace
}  // namespace morvik::fd
