#include "core/stats/sample.hpp"

#include <cmath>
#include <limits>
#include <vector>

#include "doctest.h"

namespace morvik::stats {
namespace {

TEST_CASE("standard_error_of_mean: small samples by hand, a large level, and what has no spread to give") {
  struct Case {
    std::vector<double> x;
    double expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  // {1, 2, 3, 4}: mean 2.5, Σd² 5, s² 5/3, error sqrt(5/3/4). Eleven values
  // reach the tail past the partial sums' whole rounds.
  for (const Case& c : {Case{{1.0, 2.0, 3.0, 4.0}, std::sqrt(5.0 / 3.0 / 4.0)},
                        Case{{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, std::sqrt(11.0 / 11.0)},
                        Case{{2.0, 2.0, 2.0}, 0.0}, Case{{7.0}, inf}, Case{{}, inf},
                        // Near the top of the range the sum or the squares
                        // overflow, near the bottom they underflow; the
                        // error itself is a normal number.
                        Case{{1e308, 1e308}, 0.0}, Case{{1e154, -1e154}, 1e154}, Case{{1e-300, 3e-300}, 1e-300},
                        Case{{1.7e308, -1.7e308, 1.7e308, -1.7e308}, 1.7e308 / std::sqrt(3.0)}}) {
    CAPTURE(c.x.size());
    const double got = standard_error_of_mean(c.x);
    if (std::isinf(c.expected)) {
      CHECK(got == c.expected);
    } else {
      CHECK(got == doctest::Approx(c.expected).epsilon(1e-15));
    }
  }
  // A spread of 1 on a level of 1e9 is the spread without the level: one
  // pass of Σx² − n·m² would lose it to cancellation.
  std::vector<double> bare, level;
  for (int i = 0; i < 1001; ++i) {
    bare.push_back(i % 2 == 0 ? 1.0 : -1.0);
    level.push_back(1e9 + bare.back());
  }
  CHECK(standard_error_of_mean(bare) == doctest::Approx(0.03162276082186696).epsilon(1e-14));
  CHECK(standard_error_of_mean(level) == doctest::Approx(0.03162276082186696).epsilon(1e-9));
  CHECK(std::isnan(standard_error_of_mean(std::vector<double>{1.0, std::nan(""), 3.0})));
  CHECK(!std::isfinite(standard_error_of_mean(std::vector<double>{1.0, inf, 3.0})));
}

}  // namespace
}  // namespace morvik::stats
