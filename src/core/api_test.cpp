/*
 * Prices small contracts whose values are known in closed form or by hand, and checks the engines
 * against those values and against each other. Contracts are built as lists of rows, and the
 * market comes from the shared fixtures. Two small sources defined here take the caller's side:
 * one feeds paths to Monte Carlo, the other feeds observed values to the backtest. Each engine
 * result is required to hold a value, or an error, before that is read.
 */
#include "core/api.hpp"

#include <cmath>

#include "core/models/normal.hpp"
#include "doctest.h"
#include "fixtures.hpp"

namespace morvik {
namespace {

using testing::kYear;
using testing::Row;
using models::normal_cdf;
using testing::timetable_of;

// A call on STK struck at K, settled from the last row up: + S, − K, max with 0.
std::vector<Row> call(double strike) {
  return {{kYear, "price", ">", 0.0, "USD"}, {kYear, "price", "+", -strike, "USD"}, {kYear, "price", "+", 1.0, "STK"}};
}

fd::FdSettings grid(std::uint64_t n_x, double max_x, double timestep, Flags flags = 0) {
  return fd::FdSettings{testing::flat_market(), n_x, max_x, timestep, 0, flags};
}

TEST_CASE("the four pricing engines agree on a zero-coupon bond") {
  const Timetable bond = timetable_of({{2 * kYear, "p", "+", 100.0, "USD"}});
  // A rate of 5% over two years gives the exponent 0.05 * 2 = 0.1, so about 90.48.
  const double expected = 100.0 * std::exp(-0.1);
  auto fixed = api::fixed_price(bond, {testing::flat_market(), 0, 0});
  REQUIRE(fixed);
  CHECK(fixed->price == doctest::Approx(expected).epsilon(1e-12));
  auto bs = api::fd_blackscholes_price(bond, fd::BlackScholesFd{grid(50, 1.0, 0.05), {"STK", models::Volatility::flat(0.2)}});
  REQUIRE(bs);
  // The grids step through time, so they get a looser tolerance than the fixed price, which takes
  // its discount from the curve.
  CHECK(bs->price == doctest::Approx(expected).epsilon(1e-4));
  auto hw = api::fd_hullwhite_price(bond, fd::HullWhiteFd{grid(50, 0.1, 0.05), {0.1, 0.01}});
  REQUIRE(hw);
  CHECK(hw->price == doctest::Approx(expected).epsilon(1e-4));
}

TEST_CASE("the Black-Scholes grid prices a call close to the closed form") {
  const double s = 100, k = 100, r = 0.05, vol = 0.2;
  // Expiry is one year, so the square root of time is 1 and is left out: d1 = (0 + 0.05 + 0.02) /
  // 0.2 = 0.35, d2 = 0.15, and the price is about 10.45.
  const double d1 = (std::log(s / k) + (r + vol * vol / 2)) / vol, d2 = d1 - vol;
  const double closed = s * normal_cdf(d1) - k * std::exp(-r) * normal_cdf(d2);
  auto priced = api::fd_blackscholes_price(timetable_of(call(k)),
                                           fd::BlackScholesFd{grid(200, 5 * vol, 1.0 / 200, kFlagPvVec), {"STK", models::Volatility::flat(vol)}});
  REQUIRE(priced);
  CHECK(priced->price == doctest::Approx(closed).epsilon(1e-3));
  CHECK(priced->flags == kFlagPvVec);
  // 2 * 200 + 1 nodes: the odd count leaves a centre node, where the price is read.
  CHECK((*priced->ledger.track_value(0))->size() == 401);
}

// Paths that all stand at the forward: the Monte Carlo price is the fixed one.
class ForwardPaths final : public PathSource {
 public:
  explicit ForwardPaths(std::size_t paths) : paths_(paths) {}
  Result<std::optional<ValueVector>> advance(double y) override {
    y_ = y;
    return std::optional<ValueVector>{};  // no numeric answer: the curves discount
  }
  // Uses the time stored by the last advance, so advance must come first; at y = 1 every path
  // holds about 105.13. An empty optional is a success without a number, not an error.
  Result<std::optional<ValueVector>> value(std::string_view asset) override {
    if (asset != "STK") return std::optional<ValueVector>{};
    return std::optional<ValueVector>(ValueVector::filled(paths_, 100.0 * std::exp(0.05 * y_)));
  }

 private:
  std::size_t paths_;
  double y_ = 0.0;
};

TEST_CASE("Monte Carlo over paths at the forward gives the fixed price") {
  const Timetable contract = timetable_of(call(90.0));
  auto fixed = api::fixed_price(contract, {testing::flat_market(), 0, 0});
  ForwardPaths paths(4);
  McSettings mc{testing::flat_market(), 4, 1, 0, 0, std::nullopt};
  auto priced = api::mc_price(contract, mc, paths);
  REQUIRE(fixed);
  REQUIRE(priced);
  // All paths are equal, so their mean is the value of any one: 100 - 90 * exp(-0.05), about
  // 14.39.
  CHECK(priced->price == doctest::Approx(fixed->price).epsilon(1e-12));
}

class Observed final : public ValueSource {
 public:
  Result<double> value_at(std::string_view asset, std::int64_t t) override {
    if (asset == "BAD") return fail(Error("no quote"));
    // The casts keep the division from truncating: STK is worth 100 at time 0 and 101 after one
    // year.
    return asset == "USD" ? 1.0 : 100.0 + static_cast<double>(t) / static_cast<double>(kYear);
  }
};

TEST_CASE("backtests record every cashflow at the observed values") {
  const Timetable contract = timetable_of({{0, "a", "+", 2.0, "STK"}, {kYear, "a", "+", 1.0, "STK"}});
  Observed observed;
  auto ledger = api::backtest(contract, observed);
  REQUIRE(ledger);
  auto cashflows = ledger->take_cashflows();
  REQUIRE(cashflows.size() == 1);
  // 2 * 100 at time 0, then 1 * 101 a year later; a backtest has one path, hence index 0.
  CHECK(cashflows[0].records[0].amount[0] == 200.0);
  CHECK(cashflows[0].records[1].amount[0] == 101.0);
  auto constant = api::backtest_constant(contract, "USD");
  REQUIRE(constant);
  // STK stays at 100 on both dates: 2 * 100 + 1 * 100.
  CHECK((*constant->track_value(0))->to_text() == "[300]");
}

TEST_CASE("every failure comes back as one chain with the evaluation sentence outermost") {
  const Timetable late = timetable_of({{20 * kYear, "p", "+", 1.0, "USD"}});
  auto fixed = api::fixed_price(late, {testing::flat_market(), 0, 0});
  REQUIRE_FALSE(fixed);
  CHECK(fixed.error().render().starts_with("Error during model evaluation, caused by\nError in 'discount factor' value"));
  // root gives the innermost cause, while render starts from the outermost sentence.
  CHECK(fixed.error().root().starts_with("Error: Interpolation out of range at time 20."));
  Observed observed;
  auto bad = api::backtest(timetable_of({{0, "a", "+", 1.0, "BAD"}}), observed);
  REQUIRE_FALSE(bad);
  CHECK(bad.error().render() ==
        "Error during model evaluation, caused by\nError at event:\n  #0: track: \"Track(0)\", time: "
        "Single(1970-01-01T00:00:00Z), op: +, qty: 1, unit: \"Asset(BAD)\", caused by \nno quote");
}

}  // namespace
}  // namespace morvik
