#include "core/fd/black_scholes_operator.hpp"

#include <cmath>
#include <vector>

#include "doctest.h"
#include "fixtures.hpp"

namespace morvik::fd {
namespace {

// B's three diagonals for one step of a 9-node grid on a flat 5% market.
struct Step {
  std::vector<double> l = std::vector<double>(9), d = std::vector<double>(9), u = std::vector<double>(9);
  Result<void> run(const std::string& asset, std::int64_t from, std::int64_t to) {
    const BlackScholesFd params{{testing::flat_market(0.05), 4, 1.0, 0.01, 0, 0}, {asset, models::Volatility::flat(0.3)}};
    ExplicitRows rows{l.data(), d.data(), u.data(), 9};
    return BlackScholesOperator(params).explicit_rows(from, to, Mesher::uniform(4, 1.0, 0.0), rows);
  }
};

TEST_CASE("rows sum to the discounting of a constant: B·1 = −(1 − rΔ/2) at every node") {
  Step step;
  REQUIRE(step.run("STK", testing::kYear, testing::kYear / 2));
  const auto& [l, d, u] = step;
  const double expected = -(1.0 - 0.05 * 0.25);
  CHECK(d[0] + u[0] == doctest::Approx(expected));
  CHECK(l[4] + d[4] + u[4] == doctest::Approx(expected));
  CHECK(l[8] + d[8] == doctest::Approx(expected));
  // Diffusion pulls from both neighbours alike, the drift tilts towards the top node.
  CHECK(l[4] < 0.0);
  CHECK(u[4] < 0.0);
}

TEST_CASE("a market that cannot give the asset's rate fails the step") {
  CHECK(Step().run("GBP", testing::kYear, 0).error().render() ==
        "Asset 'GBP' not found in snaps, expressions, or in dataset[ASSETS]");
}

}  // namespace
}  // namespace morvik::fd
