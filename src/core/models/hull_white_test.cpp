#include "core/models/hull_white.hpp"

#include <cmath>
#include <initializer_list>
#include <limits>

#include "doctest.h"

namespace morvik::models {
namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();

double relative_error(double got, double want) { return std::abs(got - want) / std::abs(want); }

// References computed offline at 120 significant digits (Python's decimal,
// from the exact binary values of the inputs), then rounded to double. They
// cover κ = 0, κτ on both sides of B's series switch at 1e-8 and of the
// variance's series switch at κt = 0.5, long horizons and a negative κ.

TEST_CASE("B(tau) is within two ulps of the exact value, for every size of kappa * tau") {
  struct Case {
    double kappa, tau, b;
  };
  for (const Case c : {Case{0.0, 2.0, 2.0}, Case{1e-12, 3.0, 2.9999999999955}, Case{3e-9, 2.0, 1.999999994},
                       Case{5e-9, 2.0, 1.99999999}, Case{1e-6, 0.02, 0.0199999998},
                       Case{0.1, 0.02, 0.019980013326669332}, Case{0.1, 30.0, 9.50212931632136},
                       Case{2.5, 40.0, 0.4}, Case{-0.05, 10.0, 12.974425414002564}}) {
    CAPTURE(c.kappa);
    CAPTURE(c.tau);
    CHECK(relative_error(hull_white_b(c.kappa, c.tau), c.b) <= 2 * kEps);
    CHECK(HullWhite(c.kappa, 0.01).b(c.tau) == hull_white_b(c.kappa, c.tau));
  }
  CHECK(hull_white_b(0.1, 0.0) == 0.0);
}

TEST_CASE("the integrated variance is accurate where its closed form cancels") {
  struct Case {
    double kappa, sigma, t, variance;
  };
  for (const Case c : {Case{0.0, 0.01, 2.0, 0.0002666666666666667}, Case{1e-12, 0.01, 5.0, 0.004166666666651042},
                       Case{1e-7, 0.01, 1.0, 3.333333083333345e-05}, Case{0.001, 0.01, 0.5, 4.165104531184905e-06},
                       Case{0.1, 0.01, 0.02, 2.6626703973349073e-10}, Case{0.1, 0.01, 4.999, 0.0029106119413840168},
                       Case{0.1, 0.01, 5.001, 0.0029137083038275565}, Case{0.1, 0.01, 30.0, 0.15983347606473947},
                       Case{1.0, 0.02, 0.4, 6.390244005067124e-06}, Case{-0.05, 0.01, 10.0, 0.04935869826341306},
                       Case{3.0, 0.015, 50.0, 0.0012374999999999999}}) {
    CAPTURE(c.kappa);
    CAPTURE(c.t);
    // The series side is good to a few ulps; the closed form just past the
    // switch loses under two digits to cancellation.
    CHECK(relative_error(hull_white_integrated_variance(c.kappa, c.sigma, c.t), c.variance) <= 64 * kEps);
    CHECK(HullWhite(c.kappa, c.sigma).integrated_variance(c.t) ==
          hull_white_integrated_variance(c.kappa, c.sigma, c.t));
  }
  CHECK(hull_white_integrated_variance(0.1, 0.01, 0.0) == 0.0);
}

TEST_CASE("the step-averaged convexity is the integrated variance's growth over the step") {
  // (V(τ + Δ) − V(τ))/(2Δ), exactly, for V the integrated variance.
  struct Case {
    double kappa, sigma, tau, delta, average;
  };
  for (const Case c : {Case{0.0, 0.01, 2.0, 0.5, 0.0002541666666666667},
                       Case{1e-9, 0.01, 2.0, 0.5, 0.0002541666660901042},
                       Case{0.1, 0.01, 0.0, 0.02, 6.656675993337268e-09},
                       Case{0.1, 0.01, 9.98, 0.02, 0.001995555915409287},
                       Case{0.3, 0.02, 2.0, 0.5, 0.0005354349507535213},
                       Case{0.3, 0.02, 1.0, 2.0, 0.00045651574834808316}}) {
    CAPTURE(c.kappa);
    CAPTURE(c.tau);
    const HullWhite model(c.kappa, c.sigma);
    CHECK(relative_error(model.average_convexity(c.tau, c.delta), c.average) <= 16 * kEps);
    // The average lies between the convexity at the two ends of the step.
    CHECK(model.average_convexity(c.tau, c.delta) > model.convexity(c.tau));
    CHECK(model.average_convexity(c.tau, c.delta) < model.convexity(c.tau + c.delta));
  }
}

TEST_CASE("convexity and factor variance follow from B, with their kappa -> 0 limits") {
  const double sigma = 0.01, tau = 2.0;
  for (const double kappa : {0.0, 1e-9, 0.3, -0.05}) {
    CAPTURE(kappa);
    const HullWhite model(kappa, sigma);
    const double b = hull_white_b(kappa, tau);
    CHECK(model.convexity(tau) == 0.5 * sigma * sigma * b * b);
    CHECK(model.factor_variance(tau) == sigma * sigma * hull_white_b(2 * kappa, tau));
  }
  CHECK(HullWhite(0.0, sigma).convexity(tau) == doctest::Approx(sigma * sigma * tau * tau / 2));
  CHECK(HullWhite(0.0, sigma).factor_variance(tau) == doctest::Approx(sigma * sigma * tau));
  // Var x(t) = σ²(1 − e^(−2κt))/(2κ): 1.0e-4·(1 − e^(−1.2))/0.6 at κ = 0.3.
  CHECK(HullWhite(0.3, sigma).factor_variance(tau) == doctest::Approx(1e-4 * -std::expm1(-1.2) / 0.6).epsilon(1e-15));
}

}  // namespace
}  // namespace morvik::models
