/*
 * Exercises the settings helpers at their edges: bad grids are refused with a message naming the
 * key, and year-to-millisecond conversion and step spans give known values.
 */
#include "core/fd/fd_settings.hpp"

#include <cmath>
#include <limits>

#include "doctest.h"
#include "fixtures.hpp"

namespace morvik::fd {
namespace {

TEST_CASE("grid settings that cannot make a grid are refused, the first fault named") {
  CHECK(check_grid_settings(10, 1.0, 0.01));
  CHECK(check_grid_settings(0, 1.0, 0.01).error().render().starts_with("Invalid value '0' for key 'N_X'"));
  CHECK(check_grid_settings(10, -1.0, 0.01).error().render().starts_with("Invalid value '-1' for key 'MAX_X'"));
  CHECK(check_grid_settings(10, std::nan(""), 0.01).error().render().starts_with("Invalid value 'NaN' for key 'MAX_X'"));
  // 1e-12 years is about 0.03 ms, which truncates to a step of 0 ms.
  CHECK(check_grid_settings(10, 1.0, 1e-12).error().render().starts_with("Invalid value '0.000000000001' for key 'TIMESTEP'"));
}

TEST_CASE("the step in milliseconds truncates and saturates") {
  CHECK(timestep_millis(1.0) == 31'536'000'000);
  // Converting NaN or an out-of-range double to an integer is undefined in C++, so these inputs
  // need results of their own.
  CHECK(timestep_millis(std::nan("")) == 0);
  CHECK(timestep_millis(1e300) == std::numeric_limits<std::int64_t>::max());
  CHECK(timestep_millis(-1e300) == std::numeric_limits<std::int64_t>::min());
}

TEST_CASE("a step's span: both ends, its length and the discount rate over it") {
  const FdSettings s{testing::flat_market(0.05), 10, 1.0, 0.01, 0, 0};
  // Steps run backwards in time: tau_t is the later end, tau_a the earlier.
  auto span = step_span(s, testing::kYear, testing::kYear / 2);
  REQUIRE(span);
  CHECK(span->tau_t == 1.0);
  CHECK(span->tau_a == 0.5);
  CHECK(span->delta == 0.5);
  CHECK(span->phi == doctest::Approx(0.05));
  auto amount = forward_amount(s, "STK", testing::kYear, 2.0);
  REQUIRE(amount);
  CHECK((*amount)[0] == doctest::Approx(200.0 * std::exp(0.05)));
}

}  // namespace
}  // namespace morvik::fd
