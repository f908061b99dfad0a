/*
 * Compares normal_cdf with reference values from x = −38 to 8 under a relative bound that widens
 * with x², then checks both infinities and NaN.
 */
#include "core/models/normal.hpp"

#include <cmath>
#include <initializer_list>
#include <limits>

#include "doctest.h"

namespace morvik::models {
namespace {

TEST_CASE("normal_cdf against references from a 450-digit series, deep into the lower tail") {
  struct Case {
    double x, phi;
  };
  for (const Case c : {Case{-38.0, 2.88542835e-316}, Case{-30.0, 4.906713927148187e-198},
                       Case{-10.0, 7.619853024160525e-24}, Case{-1.0, 0.15865525393145705}, Case{0.0, 0.5},
                       Case{0.5, 0.6914624612740131}, Case{1.96, 0.9750021048517795}, Case{8.0, 0.9999999999999993}}) {
    CAPTURE(c.x);
    // The argument x/√2 is rounded once: its relative error ε becomes x²·ε in Φ.
    const double bound = 4.0 * std::numeric_limits<double>::epsilon() * (1.0 + c.x * c.x);
    // At x = −38 the reference is subnormal and the tolerance, about 3.7e-328, rounds to 0, so the
    // two doubles must be equal.
    CHECK(std::abs(normal_cdf(c.x) - c.phi) <= bound * c.phi);
  }
  CHECK(normal_cdf(-std::numeric_limits<double>::infinity()) == 0.0);
  CHECK(normal_cdf(std::numeric_limits<double>::infinity()) == 1.0);
  CHECK(std::isnan(normal_cdf(std::nan(""))));
}

}  // namespace
}  // namespace morvik::models
