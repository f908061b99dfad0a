#include "core/fd/rollback.hpp"

#include <vector>

#include "doctest.h"

namespace morvik::fd {
namespace {

// Records every step asked of it and leaves the values alone (B = −I, A = −I).
class Recorder final : public FdOperator {
 public:
  mutable std::vector<std::pair<std::int64_t, std::int64_t>> steps;
  Result<void> explicit_rows(std::int64_t from_ms, std::int64_t to_ms, const Mesher&, ExplicitRows& rows) const override {
    steps.emplace_back(from_ms, to_ms);
    for (std::size_t i = 0; i < rows.n; ++i) {
      rows.lower[i] = rows.upper[i] = 0.0;
      rows.diag[i] = -1.0;
    }
    return {};
  }
};

TEST_CASE("the grid time walks down the ladder and stops exactly at each requested time") {
  const Mesher mesher = Mesher::uniform(2, 1.0, 0.0);
  const Recorder op;
  Rollback rollback(mesher, op, 10'000, 3'000);
  std::vector<double> values(5, 1.0);
  double* tracks[] = {values.data()};
  REQUIRE(rollback.roll_to(5'500, tracks));
  CHECK(rollback.time() == 5'500);
  REQUIRE(rollback.roll_to(0, tracks));
  CHECK(rollback.time() == 0);
  // Rungs at 7000, 4000, 1000 below the start; the stops 5500 and 0 between them.
  const std::vector<std::pair<std::int64_t, std::int64_t>> expected{
      {10'000, 7'000}, {7'000, 5'500}, {5'500, 4'000}, {4'000, 1'000}, {1'000, 0}};
  CHECK(op.steps == expected);
  // A stop at or after the grid time does nothing.
  REQUIRE(rollback.roll_to(50, tracks));
  CHECK(op.steps.size() == expected.size());
}

TEST_CASE("a single step is told apart from none and from several, also from a stop on a rung") {
  const Mesher mesher = Mesher::uniform(2, 1.0, 0.0);
  const Recorder op;
  Rollback rollback(mesher, op, 10'000, 3'000);
  const double ms = 1.0 / 31'536'000'000.0;
  CHECK(rollback.single_step(7'000) == doctest::Approx(3'000 * ms));  // onto the first rung
  CHECK(rollback.single_step(8'000) == doctest::Approx(2'000 * ms));  // above it
  CHECK(rollback.single_step(6'999) == 0.0);                          // past it: two steps
  CHECK(rollback.single_step(10'000) == 0.0);                         // no step
  std::vector<double> values(5, 1.0);
  double* tracks[] = {values.data()};
  REQUIRE(rollback.roll_to(7'000, tracks));
  // Standing on a rung, the next step goes to the rung below.
  CHECK(rollback.single_step(4'000) == doctest::Approx(3'000 * ms));
  CHECK(rollback.single_step(3'999) == 0.0);
  CHECK(rollback.single_step(6'999) == 0.0);  // 1 ms: below the shortest step taken
}

}  // namespace
}  // namespace morvik::fd
