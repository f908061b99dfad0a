#include "core/run_limits.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include "doctest.h"
#include "fixtures.hpp"

namespace morvik {
namespace {

using testing::kYear;

fd::FdSettings grid(double timestep, std::int64_t pricing_ts = 0) {
  return fd::FdSettings{testing::flat_market(0.05), 100, 1.0, timestep, pricing_ts, 0};
}

TEST_CASE("the grid's work is counted from the ladder's span without building it") {
  const Timetable one_year = testing::timetable_of({{kYear, "price", "+", 1.0, "USD"}});
  const GridWork work = grid_work(grid(0.01), one_year);
  // 99 rungs strictly inside the year, a stop at the row and one at the pricing time;
  // the price is rolled from below its row.
  CHECK(work.steps == doctest::Approx(101.0));
  CHECK(work.nodes == 201);
  CHECK(work.tracks == 1);
  CHECK(work.track_steps == doctest::Approx(100.0));
  CHECK(check_grid_work(grid(0.01), one_year));
}

TEST_CASE("absurd ladders are refused before any step, with the count and how to lift the limit") {
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* what;
    fd::FdSettings settings;
    std::vector<testing::Row> rows;
  };
  const Case cases[] = {
      {"a first row at the smallest time", grid(0.01), {{min, "price", "+", 1.0, "USD"}, {kYear, "price", "+", 1.0, "USD"}}},
      {"a last row at the largest time", grid(0.01), {{max, "price", "+", 1.0, "USD"}}},
      {"PRICING_TS far in the past", grid(0.01, -(std::int64_t{1} << 62)), {{kYear, "price", "+", 1.0, "USD"}}},
      {"a one-millisecond TIMESTEP over a year", grid(1.0 / kYear), {{kYear, "price", "+", 1.0, "USD"}}},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    const auto refused = check_grid_work(c.settings, testing::timetable_of(c.rows));
    REQUIRE_FALSE(refused);
    const std::string text = refused.error().render();
    CHECK(text.find("The grid would take ") == 0);
    CHECK(text.find("raise the limit with the key 'MAX_NODE_STEPS' of the FD block") != std::string::npos);
  }
}

TEST_CASE("each track counts only the steps it is rolled") {
  // A Bermudan's shape: an exercise track per date, each read by one choice
  // row at its date. Rows at 0.25, 0.5, 0.75 and 1 year on steps of 0.01.
  const Timetable bermudan = testing::timetable_of({
      {kYear / 4, "price", ">", 1.0, "ex1"},
      {kYear / 2, "ex1", ">", 1.0, "ex2"},
      {3 * kYear / 4, "ex2", ">", 1.0, "ex3"},
      {kYear, "ex3", "+", 1.0, "USD"},
  });
  const GridWork work = grid_work(grid(0.01), bermudan);
  // 99 rungs, four row stops and the pricing stop.
  CHECK(work.steps == doctest::Approx(104.0));
  CHECK(work.tracks == 4);
  // ex3 is rolled from 1 down to 0.75, ex2 and ex1 over their quarters, the
  // price from 0.25 to 0: each step below the last row moves one track, not four.
  CHECK(work.track_steps == doctest::Approx(work.steps - 1));
}

TEST_CASE("the limit is the setting's own") {
  const Timetable one_year = testing::timetable_of({{kYear, "price", "+", 1.0, "USD"}});
  fd::FdSettings s = grid(0.01);
  s.max_node_steps = 100 * 201 - 1;
  CHECK_FALSE(check_grid_work(s, one_year));
  s.max_node_steps = 100 * 201;
  CHECK(check_grid_work(s, one_year));
}

}  // namespace
}  // namespace morvik

namespace morvik {
namespace {

TEST_CASE("a ladder spanning more than the limit of years is refused whatever its node-steps") {
  using testing::kYear;
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  // Few nodes and long steps: node-steps far under the limit, yet each step's
  // own cost makes 292 million years of 0.25-year steps take minutes.
  fd::FdSettings small{testing::flat_market(0.05), 8, 1.0, 0.25, min, 0};
  struct Case {
    const char* what;
    std::int64_t pricing_ts;
    std::vector<testing::Row> rows;
    const char* refused;  // nullptr: accepted
  };
  const Case cases[] = {
      {"a first row at the smallest time", min, {{min, "price", "+", 1.0, "USD"}, {kYear, "price", "+", 1.0, "USD"}},
       "from the latest row at 31536000000 to row 0 at -9223372036854775808"},
      {"a row 2000 years after PRICING_TS", 0, {{2000 * kYear, "price", "+", 1.0, "USD"}},
       "The grid would roll back over 2000 years, from the latest row at 63072000000000 to PRICING_TS 0, more than "
       "the limit of 1000 years a grid spans: check the event times (milliseconds since the epoch) and PRICING_TS"},
      {"rows 1000 years apart", 5 * kYear, {{5 * kYear, "price", "+", 1.0, "USD"}, {1005 * kYear, "price", "+", 1.0, "USD"}},
       nullptr},
  };
  for (const Case& c : cases) {
    CAPTURE(c.what);
    small.pricing_ts = c.pricing_ts;
    const Timetable timetable = testing::timetable_of(c.rows);
    CHECK(grid_work(small, timetable).node_steps() < static_cast<long double>(small.max_node_steps));
    const auto checked = check_grid_work(small, timetable);
    if (c.refused == nullptr) {
      CHECK(checked);
      continue;
    }
    REQUIRE_FALSE(checked);
    CHECK(checked.error().render().find(c.refused) != std::string::npos);
  }
}

}  // namespace
}  // namespace morvik
