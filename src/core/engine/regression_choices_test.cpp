#include "core/engine/regression_choices.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

#include "doctest.h"

namespace morvik {
namespace {

// One choice row (event 0, track 0) whose amount is known at its time, with
// `degree` and no regressors beyond the amount; fitted on every path.
struct OneRow {
  explicit OneRow(std::size_t width, std::uint64_t degree = 1) {
    settings.degree = degree;
    settings.all_paths = true;
    choices.emplace(settings, width, std::vector<ChoiceRow>{{0, 0, true, false}});
    REQUIRE(choices->capture(0, ValueVector(1.0), {}));
  }
  RegressionSettings settings;
  std::optional<RegressionChoices> choices;
};

TEST_CASE("the decision follows a continuation the fit recovers exactly") {
  // Amounts x = -24.5 .. 24.5 and continuation 0.5 x + 3: exercising gains
  // 0.5 x - 3, exactly linear in the amount, above 0 where x > 6.
  const std::size_t n = 50;
  std::vector<double> x(n), c(n);
  for (std::size_t p = 0; p < n; ++p) {
    x[p] = static_cast<double>(p) - 24.5;
    c[p] = 0.5 * x[p] + 3.0;
  }
  const ValueVector amount = ValueVector::copy_of(x.data(), n);
  const ValueVector continuation = ValueVector::copy_of(c.data(), n);
  for (OpKind kind : {OpKind::Max, OpKind::Min}) {
    CAPTURE(static_cast<int>(kind));
    OneRow row(n);
    const std::uint8_t* decision = row.choices->decide(0, kind, amount, &continuation);
    for (std::size_t p = 0; p < n; ++p) {
      CAPTURE(p);
      // The holder exercises where the gain is positive, the issuer where it is negative.
      CHECK(decision[p] == (kind == OpKind::Max ? x[p] > 6.0 : x[p] < 6.0));
    }
    CHECK(row.choices->coefficients()[0] == 0.0);  // fitted on all paths
    CHECK(row.choices->exercise_probabilities()[0] == (kind == OpKind::Max ? 19.0 : 31.0) / n);
  }
}

TEST_CASE("the exercise probability of a row counts the paths where it is its track's first exercise") {
  // Rows 0 and 2 on track 0, row 1 on track 1, both sides known at each row
  // (so each path compares), decided as settlement does: last row first.
  RegressionSettings settings;
  RegressionChoices choices(settings, 4, {{0, 0, true, true}, {1, 1, true, true}, {2, 0, true, true}});
  for (std::size_t r = 0; r < 3; ++r) REQUIRE(choices.capture(r, ValueVector(1.0), {}));
  const ValueVector half(0.5);
  const std::vector<std::vector<double>> amounts = {{0, 1, 1, 0}, {1, 0, 1, 0}, {1, 1, 0, 0}};
  for (std::size_t r = 3; r-- > 0;) {
    const ValueVector amount = ValueVector::copy_of(amounts[r].data(), 4);
    const std::uint8_t* decision = choices.decide(r, OpKind::Max, amount, &half);
    for (std::size_t p = 0; p < 4; ++p) CHECK(decision[p] == (amounts[r][p] > 0.5));
  }
  // Track 0: paths 1 and 2 first exercise at row 0, path 0 at row 2, path 3 never.
  CHECK(choices.exercise_probabilities() == std::vector<double>{0.5, 0.5, 0.25});
}

TEST_CASE("a row with fewer usable paths than basis terms exercises nowhere") {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    std::vector<double> amounts;
    std::uint64_t degree;
  };
  const std::vector<Case> cases = {
      {"three paths for four terms", {1.0, 5.0, 9.0}, 3},
      {"one finite path for two terms", {nan, 4.0, nan, nan}, 1},
      {"a single path", {7.0}, 1},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    const std::size_t n = c.amounts.size();
    OneRow row(n, c.degree);
    const ValueVector amount = ValueVector::copy_of(c.amounts.data(), n);
    const ValueVector continuation(0.0);
    const std::uint8_t* decision = row.choices->decide(0, OpKind::Max, amount, &continuation);
    for (std::size_t p = 0; p < n; ++p) CHECK(decision[p] == 0);
    const std::vector<double>& coef = row.choices->coefficients();
    REQUIRE(coef.size() == row.settings.row_width());
    CHECK(coef[0] == -1.0);
    for (double v : coef) CHECK_FALSE(std::isnan(v));
    CHECK(row.choices->exercise_probabilities()[0] == 0.0);
  }
}

TEST_CASE("frozen coefficients decide every path as the fit did, on every s-th path or all") {
  // 1003 paths (the last four-path step is partial); continuation, amount,
  // discount and a regressor vary by path; the regressor is NaN on some
  // paths, which then never exercise.
  const std::size_t n = 1003;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> x(n), c(n), d(n), r(n);
  for (std::size_t p = 0; p < n; ++p) {
    const double u = std::sin(0.37 * static_cast<double>(p));
    x[p] = std::max(0.0, 10.0 * u);
    c[p] = 2.0 + 0.3 * x[p] + std::cos(1.3 * static_cast<double>(p));
    d[p] = 0.9 + 0.05 * u;
    r[p] = p % 17 == 0 ? nan : u * u;
  }
  struct Case {
    const char* name;
    std::uint64_t fit_paths;
    bool discount_per_path, regressor;
  };
  for (const Case& k : {Case{"all candidates", 5000, false, false}, Case{"every s-th", 60, true, false},
                        Case{"every s-th, with a regressor", 100, true, true}}) {
    CAPTURE(k.name);
    RegressionSettings settings;
    settings.degree = 2;
    settings.fit_paths = k.fit_paths;
    if (k.regressor) settings.regressors = {"r"};
    const auto values = [&] {
      std::vector<ValueVector> v;
      if (k.regressor) v.push_back(ValueVector::copy_of(r.data(), n));
      return v;
    };
    const ValueVector discount = k.discount_per_path ? ValueVector::copy_of(d.data(), n) : ValueVector(0.95);
    const ValueVector amount = ValueVector::copy_of(x.data(), n), continuation = ValueVector::copy_of(c.data(), n);
    RegressionChoices fit(settings, n, {{0, 0, true, false}});
    REQUIRE(fit.capture(0, discount.clone(), values()));
    const std::uint8_t* decided = fit.decide(0, OpKind::Max, amount, &continuation);
    const std::vector<std::uint8_t> fitted(decided, decided + n);
    CHECK(fit.coefficients()[0] == 1.0);  // in the money: the continuation is never negative
    std::size_t taken = 0;
    for (std::size_t p = 0; p < n; ++p) {
      taken += fitted[p];
      if (k.regressor && std::isnan(r[p])) CHECK(fitted[p] == 0);
      if (x[p] == 0.0) CHECK(fitted[p] == 0);
    }
    CHECK(taken > 0);

    RegressionSettings frozen = settings;
    frozen.frozen = true;
    frozen.frozen_rows = 1;
    frozen.coefficients = fit.coefficients();
    RegressionChoices replay(frozen, n, {{0, 0, true, false}});
    REQUIRE(replay.capture(0, discount.clone(), values()));
    const std::uint8_t* again = replay.decide(0, OpKind::Max, amount, &continuation);
    CHECK(std::equal(fitted.begin(), fitted.end(), again));
  }
}

TEST_CASE("a fit cut into chunks of any sizes decides as one over all paths, about a large common level") {
  // Exercising gains 0.5 x - 3 + 0.25 (r - L), exactly linear in the amount
  // x and a regressor r that varies by about 1 around L = 1e9: the fit
  // recovers it only if the chunks' moments add up without cancelling the
  // spread of r against its level, and their factors stack to the whole.
  const std::size_t n = 3000;
  const double level = 1e9;
  std::vector<double> x(n), c(n), r(n), gain(n);
  for (std::size_t p = 0; p < n; ++p) {
    x[p] = 10.0 * std::sin(0.37 * static_cast<double>(p));
    r[p] = level + std::cos(1.3 * static_cast<double>(p));
    gain[p] = 0.5 * x[p] - 3.0 + 0.25 * (r[p] - level);
    c[p] = x[p] - gain[p];
  }
  const ValueVector amount = ValueVector::copy_of(x.data(), n), continuation = ValueVector::copy_of(c.data(), n);
  struct Case {
    const char* name;
    std::vector<FitChunk> chunks;
  };
  const std::vector<Case> cases = {{"one chunk", {{0, n, 0}}},
                                   {"even chunks", {}},
                                   {"uneven chunks", {{0, 1, 0}, {1, 999, 1}, {1000, 2000, 1000}}}};
  std::vector<double> first_fit;
  for (const Case& k : cases) {
    CAPTURE(k.name);
    RegressionSettings settings;
    settings.degree = 1;
    settings.regressors = {"r"};
    RegressionChoices choices(settings, n, {{0, 0, true, false}}, k.chunks);
    std::vector<ValueVector> values;
    values.push_back(ValueVector::copy_of(r.data(), n));
    REQUIRE(choices.capture(0, ValueVector(1.0), std::move(values)));
    const std::uint8_t* decision = choices.decide(0, OpKind::Max, amount, &continuation);
    std::size_t wrong = 0;
    for (std::size_t p = 0; p < n; ++p) {
      if (std::fabs(gain[p]) > 1e-6) wrong += decision[p] != (gain[p] > 0.0 ? 1 : 0);
    }
    CHECK(wrong == 0);
    const std::vector<double>& fit = choices.coefficients();
    CHECK(fit[0] == 0.0);  // the continuation is negative on some paths: every path fits
    CHECK(fit[4] > 0.1);   // the regressor's scale: its spread, not lost to its level
    if (first_fit.empty()) first_fit = fit;
    // Alike up to the rounding of the centres at the level (a few ulps of 1e9).
    for (std::size_t j = 0; j < fit.size(); ++j) CHECK(fit[j] == doctest::Approx(first_fit[j]).epsilon(1e-6));
  }
}

}  // namespace
}  // namespace morvik
