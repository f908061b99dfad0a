/*
 * Checks the simulated prices against closed-form results: equal bits on any tested thread count,
 * the moments of the lognormal law, antithetic mirroring, steps over prepared draws, and the
 * refusals. The helpers build small specs and copy values out; a test then makes a source,
 * restarts it with one stream per block, advances it through increasing times and reads prices by
 * name.
 */
#include "core/paths/gbm_paths.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "doctest.h"
#include "test_draws.hpp"

namespace morvik {
namespace {

// Two points are enough for constant growth, and they also set the range: the curve ends at 30
// years, which the out-of-range check in the last test relies on.
AssetCurve flat_forward(double spot, double growth) {
  auto c = AssetCurve::from_points("FORWARDS", false, {0.0, 30.0}, {spot, spot * std::exp(growth * 30.0)});
  REQUIRE(c);
  return std::move(*c);
}

AssetCurve flat_rate(double r) {
  auto c = AssetCurve::from_points("ZERO_RATES", true, {0.0, 30.0}, {r, r});
  REQUIRE(c);
  return std::move(*c);
}

// Two assets: A with vol 0.1 to 0.5y then 0.3, B flat 0.2, correlation 0.6.
GbmSpec two_assets() {
  GbmSpec spec;
  spec.names = {"A", "B"};
  spec.forwards.push_back(flat_forward(100.0, 0.01));
  spec.forwards.push_back(flat_forward(50.0, -0.02));
  spec.discount.push_back(flat_rate(0.03));
  spec.vol_times = {0.5, 1.0};
  // One row per asset over the shared times, so B repeats 0.2 to stay flat. Beyond 1.0 the last
  // entry of each row goes on.
  spec.vols = {0.1, 0.3, 0.2, 0.2};
  spec.correlation = {1.0, 0.6, 0.6, 1.0};
  return spec;
}

std::unique_ptr<GbmPaths> make(GbmSpec spec, std::size_t paths, bool antithetic, std::size_t threads) {
  auto p = GbmPaths::make(std::move(spec), paths, antithetic, threads);
  REQUIRE(p);
  return std::move(*p);
}

// Copies the prices out, because the source reuses its buffer at later steps. The two pointers
// select the vector's range constructor.
std::vector<double> values(GbmPaths& p, std::string_view name) {
  ValueVector holder;
  auto v = p.value_view(name, holder);
  REQUIRE(v);
  REQUIRE(*v);
  return {(*v)->data, (*v)->data + (*v)->size};
}

TEST_CASE("the paths are the same bits on 1, 2 and 8 threads, and follow the streams") {
  std::vector<std::vector<double>> runs;
  for (std::size_t threads : {1UL, 2UL, 8UL}) {
    auto p = make(two_assets(), 3 * kBlockPaths + 10, true, threads);
    // Each run gets new streams from the same seed, one per block, so the numbers a block draws do
    // not depend on the thread that runs it.
    testing::BlockStreams streams(p->block_count(), 7);
    REQUIRE(p->restart(streams.draws));
    ValueVector holder;
    for (double t : {0.25, 0.7, 1.5}) REQUIRE(p->advance_view(t, holder));
    runs.push_back(values(*p, "B"));
  }
  // Compared with exact equality, without a tolerance, since even a change in the order of
  // summation would count as a difference.
  CHECK(runs[0] == runs[1]);
  CHECK(runs[0] == runs[2]);
  auto p = make(two_assets(), 3 * kBlockPaths + 10, true, 2);
  testing::BlockStreams other(p->block_count(), 8);
  REQUIRE(p->restart(other.draws));
  ValueVector holder;
  REQUIRE(p->advance_view(1.5, holder));
  CHECK(values(*p, "B") != runs[0]);
}

TEST_CASE("term volatility, correlation and the forwards: the moments of the exact law") {
  const std::size_t n = 400000;
  auto p = make(two_assets(), n, false, 4);
  testing::BlockStreams streams(p->block_count(), 3);
  REQUIRE(p->restart(streams.draws));
  // Before the first step X is 0, so the price is the forward itself.
  CHECK(values(*p, "A")[0] == doctest::Approx(100.0).epsilon(1e-15));  // F(0) at the pricing time
  ValueVector holder;
  double df = 1.0;
  // The second step crosses the volatility time 0.5 and the third runs past the last one, 1.0. A's
  // variance adds up as 0.003 + 0.029 + 0.108 = 0.14.
  for (double t : {0.3, 0.8, 2.0}) {
    auto step = p->advance_view(t, holder);
    REQUIRE(step);
    REQUIRE((*step)->size == 1);
    // The step factors telescope: P(0.3) · P(0.8)/P(0.3) · P(2)/P(0.8) = P(2).
    df *= (*step)->data[0];
  }
  CHECK(df == doctest::Approx(std::exp(-0.03 * 2.0)).epsilon(1e-14));
  const auto a = values(*p, "A"), b = values(*p, "B");
  double ma = 0, mb = 0, la = 0, lb = 0, laa = 0, lbb = 0, lab = 0;
  for (std::size_t k = 0; k < n; ++k) {
    ma += a[k], mb += b[k];
    // The logs still contain the log forward, a constant shift that drops out of the variances and
    // the covariance.
    const double x = std::log(a[k]), y = std::log(b[k]);
    la += x, lb += y, laa += x * x, lbb += y * y, lab += x * y;
  }
  ma /= n, mb /= n, la /= n, lb /= n;
  const double var_a = laa / n - la * la, var_b = lbb / n - lb * lb, cov = lab / n - la * lb;
  // ∫σ² to 2y: A 0.1²·0.5 + 0.3²·1.5, B 0.2²·2; ∫σ_Aσ_B = 0.02·0.5 + 0.06·1.5
  CHECK(var_a == doctest::Approx(0.005 + 0.135).epsilon(0.01));
  // The relative sampling error of a variance is about √(2/n) = 0.0022 here, so 0.01 allows some
  // 4.5 standard errors.
  CHECK(var_b == doctest::Approx(0.08).epsilon(0.01));
  CHECK(cov == doctest::Approx(0.6 * 0.1).epsilon(0.02));
  // Four standard errors, with √0.14 standing for the relative deviation of the price. The exact
  // √(e^0.14 − 1) and the growth e^0.02 make it about 1.06 times larger, which the 1.1 covers.
  CHECK(std::abs(ma - 100.0 * std::exp(0.02)) < 4 * 100.0 * std::sqrt(0.14 / n) * 1.1);
  CHECK(std::abs(mb - 50.0 * std::exp(-0.04)) < 4 * 50.0 * std::sqrt(0.08 / n) * 1.1);
}

TEST_CASE("antithetic paths mirror the first half, and unsimulated names are recorded once") {
  GbmSpec spec = two_assets();
  auto p = make(std::move(spec), 2 * kBlockPaths + 6, true, 3);
  testing::BlockStreams streams(p->block_count(), 1);
  REQUIRE(p->restart(streams.draws));
  ValueVector holder;
  REQUIRE(p->advance_view(2.0, holder));
  const auto a = values(*p, "A");
  const std::size_t half = a.size() / 2;
  // Both halves carry the same drift, −0.07, so it has to come off before the logs can be compared
  // with opposite signs.
  const double drift = -0.5 * (0.005 + 0.135);
  const double fwd = 100.0 * std::exp(0.02);
  for (std::size_t k = 0; k < half; ++k) {
    CHECK(std::log(a[k] / fwd) - drift == doctest::Approx(-(std::log(a[k + half] / fwd) - drift)).epsilon(1e-9));
  }
  for (auto name : {"USD", "C", "USD"}) {
    auto v = p->value_view(name, holder);
    REQUIRE(v);
    CHECK(!*v);
  }
  // Names are listed in the order first asked, and the second request for USD adds nothing; a
  // restart empties the list.
  CHECK(p->unsimulated() == std::vector<std::string>{"USD", "C"});
  REQUIRE(p->restart(streams.draws));
  CHECK(p->unsimulated().empty());
}

TEST_CASE("prepared draws: a step over two grid intervals adds their increments; a time off the grid is refused") {
  // One block, one factor, prepared normals of ones: W(0.5) = √0.2 + √0.3 for a step 0 → 0.5.
  struct Ones final : Draws {
    Result<void> uniforms(std::span<double>) override { return fail(Error("no uniforms")); }
    Result<void> normals(std::span<double> out) override {
      for (double& x : out) x = 1.0;
      return {};
    }
  } ones;
  GbmSpec spec;
  spec.names = {"A"};
  spec.forwards.push_back(flat_forward(1.0, 0.0));
  spec.discount.push_back(flat_rate(0.0));
  spec.vol_times = {1.0};
  spec.vols = {1.0};
  spec.correlation = {1.0};
  auto p = make(std::move(spec), 4, false, 1);
  Draws* draws[] = {&ones};
  // With prepared times the normals belong to the grid intervals 0.2, 0.3 and 0.5, not to the
  // steps asked for.
  REQUIRE(p->restart(draws, {0.2, 0.5, 1.0}));
  ValueVector holder;
  REQUIRE(p->advance_view(0.5, holder));
  // The forward is 1, so the log price is X itself: 0.447 + 0.548 − 0.25 = 0.745. A single draw
  // for the whole step would have put √0.5 = 0.707 in place of the first two terms.
  CHECK(std::log(values(*p, "A")[0]) == doctest::Approx(std::sqrt(0.2) + std::sqrt(0.3) - 0.25).epsilon(1e-14));
  auto off = p->advance_view(0.75, holder);
  REQUIRE(!off);
  CHECK(off.error().render().find("off the Sobol sampler's prepared times (0.2, 0.5, 1)") != std::string::npos);
}

TEST_CASE("refusals: the correlation, the volatilities, the streams and the direction of time") {
  GbmSpec bad = two_assets();
  // Symmetric, in range and with a unit diagonal, so it passes the entry checks and is refused
  // only for its zero second pivot.
  bad.correlation = {1.0, 1.0, 1.0, 1.0};
  CHECK(GbmPaths::make(std::move(bad), 10, false, 1).error().render() == "correlation matrix is not positive definite");
  GbmSpec negative = two_assets();
  negative.vols[1] = -0.1;
  CHECK(!GbmPaths::make(std::move(negative), 10, false, 1));
  CHECK(!GbmPaths::make(two_assets(), 11, true, 1));
  auto p = make(two_assets(), 10, false, 1);
  ValueVector holder;
  CHECK(p->advance_view(1.0, holder).error().render().find("reset them") != std::string::npos);
  testing::BlockStreams two(2, 1);
  CHECK(p->restart(two.draws).error().render().find("1 streams for 10 paths, not 2") != std::string::npos);
  testing::BlockStreams one(1, 1);
  REQUIRE(p->restart(one.draws));
  REQUIRE(p->advance_view(1.0, holder));
  // Time must strictly increase; asking for the current time again is an error, not an empty step.
  CHECK(p->advance_view(1.0, holder).error().render() == "advance to 1 does not move forward from 1");
  CHECK(p->advance_view(40.0, holder).error().render().find("out of range at time 40") != std::string::npos);
}

}  // namespace
}  // namespace morvik
