#include "core/ledger/regression_choices.hpp"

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
    // The choices object keeps a reference to settings, so the settings are filled in first and a
    // OneRow must not be copied or moved. The final false marks the continuation as unknown at the
    // row's time; with true the row would be compared path by path and nothing would be fitted.
    choices.emplace(settings, width, std::vector<ChoiceRow>{{0, 0, true, false}});
    // A discount of 1 leaves amounts and gains in their original units, so expected thresholds can
    // be read straight from the inputs.
    REQUIRE(choices->capture(0, ValueVector(1.0), {}));
  }
  // Declared before choices so that it is destroyed after the object that refers to it.
  RegressionSettings settings;
  std::optional<RegressionChoices> choices;
};

TEST_CASE("the decision follows a continuation the fit recovers exactly") {
  // Amounts x = -24.5 .. 24.5 and continuation 0.5 x + 3: exercising gains
  // 0.5 x - 3, exactly linear in the amount, above 0 where x > 6.
  const std::size_t n = 50;
  std::vector<double> x(n), c(n);
  for (std::size_t p = 0; p < n; ++p) {
    // The half steps keep every amount off the threshold: the nearest are 5.5 and 6.5, with gains
    // of -0.25 and 0.25, so rounding in the fit cannot flip a decision.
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
    // With a single row on the track, each exercise is also the first one. Amounts 6.5 to 24.5
    // give 19 paths for the holder, and -24.5 to 5.5 give 31 for the issuer.
    CHECK(row.choices->exercise_probabilities()[0] == (kind == OpKind::Max ? 19.0 : 31.0) / n);
  }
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
    // Against a zero continuation every finite amount here would gain from exercise, so all-zero
    // flags can only come from the shortage of paths.
    const ValueVector continuation(0.0);
    const std::uint8_t* decision = row.choices->decide(0, OpKind::Max, amount, &continuation);
    for (std::size_t p = 0; p < n; ++p) CHECK(decision[p] == 0);
    const std::vector<double>& coef = row.choices->coefficients();
    // One variable gives 1 + 2 + 4 = 7 numbers at degree 3 and 1 + 2 + 2 = 5 at degree 1, even
    // when nothing was fitted.
    REQUIRE(coef.size() == row.settings.row_width());
    CHECK(coef[0] == -1.0);
    for (double v : coef) CHECK_FALSE(std::isnan(v));
    CHECK(row.choices->exercise_probabilities()[0] == 0.0);
  }
}

}  // namespace
}  // namespace morvik
