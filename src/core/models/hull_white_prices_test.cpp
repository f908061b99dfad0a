/*
 * Holds the closed-form bond option, caplet and swaption prices to identities between them, not to
 * stored numbers: put-call parity, the intrinsic value at zero volatility, a caplet as a scaled
 * put, and a one-payment swaption as one bond option. The last case covers inputs that must be
 * refused. The cases share one constant model.
 */
#include "core/models/hull_white_prices.hpp"

#include <cmath>
#include <vector>

#include "doctest.h"

namespace morvik::models {
namespace {

const HullWhite kModel(0.03, 0.01);

TEST_CASE("bond options keep put-call parity and fall to the intrinsic value without volatility") {
  const double p_t = std::exp(-0.1), p_s = std::exp(-0.25), strike = 0.85;
  const double sp = bond_option_vol(kModel, 5.0, 10.0);
  CHECK(sp > 0.0);
  const double call = bond_option(p_t, p_s, strike, sp, true);
  const double put = bond_option(p_t, p_s, strike, sp, false);
  CHECK(call - put == doctest::Approx(p_s - strike * p_t).epsilon(1e-14));
  // Here p_s ≈ 0.7788 and strike·p_t ≈ 0.7691, so the call keeps about 0.0097 and the put exactly
  // 0.
  CHECK(bond_option(p_t, p_s, strike, 0.0, true) == std::max(p_s - strike * p_t, 0.0));
  CHECK(bond_option(p_t, p_s, strike, 0.0, false) == 0.0);
  // A caplet is the put on the bond, scaled.
  CHECK(caplet(kModel, 5.0, 10.0, 5.0, p_t, p_s, 0.03, true) ==
        1.15 * bond_option(p_t, p_s, 1.0 / 1.15, sp, false));
}

TEST_CASE("a swaption on one payment is the option on that bond") {
  const std::vector<double> times{6.0}, coupons{1.05}, p{std::exp(-0.18)};
  const double p_expiry = std::exp(-0.15);
  for (const bool payer : {true, false}) {
    auto value = swaption(kModel, 5.0, p_expiry, times, coupons, p, payer);
    REQUIRE(value.has_value());
    // Payer: the right to pay 1 for the coupon bond's 1.05 at 6y is a put on it struck at 1/1.05.
    const double option = 1.05 * bond_option(p_expiry, p[0], 1.0 / 1.05, bond_option_vol(kModel, 5.0, 6.0), !payer);
    CHECK(*value == doctest::Approx(option).epsilon(1e-13));
  }
}

TEST_CASE("a swaption refuses a coupon bond that no factor level prices at par") {
  // Bond prices are positive, so two negative coupons sum below zero wherever the factor stands.
  const std::vector<double> times{6.0, 7.0}, coupons{-0.1, -0.1}, p{0.9, 0.8};  // worth less than par at every level
  auto value = swaption(kModel, 5.0, 0.95, times, coupons, p, true);
  REQUIRE_FALSE(value.has_value());
  CHECK(value.error().render() == "no factor level prices the swap at par");
  // One discount factor for two payment times.
  const std::vector<double> short_p{0.9};
  CHECK_FALSE(swaption(kModel, 5.0, 0.95, times, coupons, short_p, true).has_value());
}

}  // namespace
}  // namespace morvik::models
