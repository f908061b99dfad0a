/*
 * Checks the Hull-White paths against the curve and the model's own formulas: discount factors
 * multiplied along each path must average to the curve's discount, the factor must have the
 * model's variance, and discounted bonds must price back to the curve. A second test covers
 * matured bonds, unknown names and refused specs.
 */
#include "core/paths/hull_white_paths.hpp"

#include <cmath>
#include <vector>

#include "doctest.h"
#include "test_draws.hpp"

namespace morvik {
namespace {

HullWhiteSpec spec(double kappa, double sigma) {
  HullWhiteSpec s;
  s.model = models::HullWhite(kappa, sigma);
  auto c = AssetCurve::from_points("ZERO_RATES", true, {0.0, 1.0, 5.0, 30.0}, {0.02, 0.03, 0.04, 0.04});
  REQUIRE(c);
  s.discount.push_back(std::move(*c));
  s.factor_name = "x";
  s.bonds = {{"P5", 5.0}, {"P1", 1.0}};
  return s;
}

// Repeats the points given in spec, and the two must stay equal for the comparisons to hold. At 5
// years it gives exp(−0.04·5) ≈ 0.819.
double curve_discount(double t) {
  auto c = AssetCurve::from_points("ZERO_RATES", true, {0.0, 1.0, 5.0, 30.0}, {0.02, 0.03, 0.04, 0.04});
  return std::exp(-*c->log_value(t));
}

TEST_CASE("the mean discount is the curve's at any steps, the factor has its law, and bonds price to the curve") {
  // Zero mean reversion is the limit where (1 − e^(−κt))/κ becomes 0/0; the factor's variance at
  // 2.5 is then 0.0004·2.5 = 0.001.
  for (double kappa : {0.3, 0.0}) {
    CAPTURE(kappa);
    const double sigma = 0.02;
    const std::size_t n = 200000;
    auto made = HullWhitePaths::make(spec(kappa, sigma), n, true, 4);
    REQUIRE(made);
    HullWhitePaths& p = **made;
    testing::BlockStreams streams(p.block_count(), 5);
    REQUIRE(p.restart(streams.draws));
    std::vector<double> df(n, 1.0);
    ValueVector holder;
    for (double t : {0.1, 1.0, 2.5}) {
      auto step = p.advance_view(t, holder);
      REQUIRE(step);
      REQUIRE((*step)->size == n);
      for (std::size_t k = 0; k < n; ++k) df[k] *= (*step)->data[k];
    }
    auto bond = p.value_view("P5", holder);
    REQUIRE(bond);
    REQUIRE(*bond);
    double mean_df = 0, mean_dp = 0, x2 = 0, sq = 0;
    auto x = p.value_view("x", holder);
    REQUIRE(x);
    REQUIRE(*x);
    for (std::size_t k = 0; k < n; ++k) {
      mean_df += df[k], sq += df[k] * df[k];
      x2 += (*x)->data[k] * (*x)->data[k];
    }
    auto again = p.value_view("P5", holder);  // the factor's view was read; the bond's buffer is its own
    REQUIRE(again);
    for (std::size_t k = 0; k < n; ++k) mean_dp += df[k] * (**again).data[k];
    mean_df /= n, mean_dp /= n;
    const double sd = std::sqrt(sq / n - mean_df * mean_df);
    // The error is estimated as if all n paths were independent. Mirrored pairs have negatively
    // correlated discounts, so the true error is smaller and the bound is on the wide side.
    CHECK(std::abs(mean_df - curve_discount(2.5)) < 4 * sd / std::sqrt(double(n)));
    // E[D(2.5) P(2.5, 5)] = P(0, 5): the bonds are exact under the model
    CHECK(mean_dp == doctest::Approx(curve_discount(5.0)).epsilon(2e-4));
    // x has mean 0 and its mirrored pairs cancel, so the mean square is the variance without
    // subtracting a mean.
    CHECK(x2 / n == doctest::Approx(p.model().factor_variance(2.5)).epsilon(0.02));
  }
}

TEST_CASE("a bond that matured is refused; other names are left to the curves and recorded") {
  auto made = HullWhitePaths::make(spec(0.1, 0.01), 8, false, 1);
  REQUIRE(made);
  HullWhitePaths& p = **made;
  testing::BlockStreams streams(1, 2);
  REQUIRE(p.restart(streams.draws));
  ValueVector holder;
  REQUIRE(p.advance_view(2.0, holder));
  // The spec with P1 was accepted; the bond is refused only because the paths now stand at 2, past
  // its maturity.
  CHECK(p.value_view("P1", holder).error().render() == "bond maturity 1 is before the current time 2");
  auto usd = p.value_view("USD", holder);
  REQUIRE(usd);
  CHECK(!*usd);
  // Only USD is recorded: the refused P1 is a known name and does not count as unsimulated.
  CHECK(p.unsimulated() == std::vector<std::string>{"USD"});
  HullWhiteSpec bad = spec(0.1, 0.01);
  bad.bonds = {{"P", -1.0}};
  CHECK(HullWhitePaths::make(std::move(bad), 8, false, 1).error().render() ==
        "the maturity of bond \"P\" must be a finite year fraction, not -1");
  CHECK(!HullWhitePaths::make(spec(0.1, -0.01), 8, false, 1));
}

}  // namespace
}  // namespace morvik
