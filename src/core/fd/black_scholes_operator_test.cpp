#include "core/fd/black_scholes_operator.hpp"

#include <cmath>
#include <vector>

#include "doctest.h"
#include "fixtures.hpp"

namespace morvik::fd {
namespace {

TEST_CASE("rows sum to the discounting of a constant: B·1 = −(1 − rΔ/2) at every node") {
  const BlackScholesFd params{{testing::flat_market(0.05), 4, 1.0, 0.01, 0, 0}, 0.3, "STK"};
  const BlackScholesOperator op(params);
  const Mesher mesher = Mesher::uniform(4, 1.0, 0.0);
  std::vector<double> l(9), d(9), u(9);
  ExplicitRows rows{l.data(), d.data(), u.data(), 9};
  REQUIRE(op.explicit_rows(testing::kYear, testing::kYear / 2, mesher, rows));
  const double expected = -(1.0 - 0.05 * 0.25);
  CHECK(d[0] + u[0] == doctest::Approx(expected));
  CHECK(l[4] + d[4] + u[4] == doctest::Approx(expected));
  CHECK(l[8] + d[8] == doctest::Approx(expected));
  // Diffusion pulls from both neighbours alike, the drift tilts towards the top node.
  CHECK(l[4] < 0.0);
  CHECK(u[4] < 0.0);
}

TEST_CASE("a market that cannot give the asset's rate fails the step") {
  const BlackScholesFd params{{testing::flat_market(0.05), 4, 1.0, 0.01, 0, 0}, 0.3, "GBP"};
  const BlackScholesOperator op(params);
  const Mesher mesher = Mesher::uniform(4, 1.0, 0.0);
  std::vector<double> l(9), d(9), u(9);
  ExplicitRows rows{l.data(), d.data(), u.data(), 9};
  CHECK(op.explicit_rows(testing::kYear, 0, mesher, rows).error().render() ==
        "Asset 'GBP' not found in snaps, expressions, or in dataset[ASSETS]");
}

}  // namespace
}  // namespace morvik::fd
