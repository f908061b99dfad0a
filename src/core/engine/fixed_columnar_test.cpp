/*
 * Prices one schedule by both routes and compares them, then lists inputs the columnar route must
 * decline. The comparison calls run_fixed_columnar directly and sends the same timetable through
 * run_valuation with a wrapper around the fixed model. The other cases call run_fixed_columnar
 * alone and look only at whether it returns a ledger.
 */
#include "core/engine/fixed_columnar.hpp"

#include <cstdint>
#include <vector>

#include "core/engine/driver.hpp"
#include "core/engine/fixed_model.hpp"
#include "doctest.h"
#include "fixtures.hpp"

namespace morvik {
namespace {

using testing::kYear;
using testing::Row;

// The fixed model with its columnar path turned off: the general driver runs.
class GeneralOnly final : public ValuationModel {
 public:
  // FixedModel is final, so it is wrapped rather than derived from. The wrapper does not forward
  // run_columnar; doing so would put the same code on both sides of the comparison.
  GeneralOnly(Dataset dataset, std::int64_t pricing_ts) : fixed_(std::move(dataset), pricing_ts, 0) {}
  std::int64_t start_time() const override { return fixed_.start_time(); }
  std::size_t width() const override { return 1; }
  Flags flags() const override { return 0; }
  Result<void> advance(ValueVector& discount, std::int64_t t) override { return fixed_.advance(discount, t); }
  Result<ValueVector> asset_value(std::string_view name, std::int64_t t) override {
    return fixed_.asset_value(name, t);
  }
  std::string_view null_time_message() const override { return fixed_.null_time_message(); }

 private:
  FixedModel fixed_;
};

TEST_CASE("a plain schedule settles bit for bit as the general path") {
  // Seen from here the rows lie 0, 0.25, 0.75, 0.75 and about 2.75 years ahead, so the first falls
  // exactly on the pricing time and the last lies beyond the third knot of both curves.
  const std::int64_t pricing_ts = kYear / 4;
  const Timetable t = testing::timetable_of({{kYear / 4, "a", "+", 3.0, "USD"},
                                             {kYear / 2, "b", "+", -1.5, "STK"},
                                             {kYear, "a", "+", 0.7, "STK"},
                                             {kYear, "b", "+", 2.0, "USD"},
                                             {3 * kYear + 17, "a", "+", 1e-3, "STK"}});
  // Curves with several knots, so the backward walks cross intervals.
  const auto market = [] {
    return testing::dataset_of("USD", {{"USD", "ZERO_RATES", {0.0, 0.5, 2.0, 10.0}, {0.01, 0.03, 0.045, 0.05}},
                                       {"STK", "FORWARDS", {0.0, 1.0, 2.5, 10.0}, {100.0, 103.3, 109.1, 140.2}}});
  };

  auto columnar = run_fixed_columnar(market(), pricing_ts, 0, t);
  REQUIRE(columnar.has_value());
  GeneralOnly general_model(market(), pricing_ts);
  auto general = run_valuation(general_model, t);
  REQUIRE(general);
  for (std::uint64_t track = 0; track < t.track_count(); ++track) {
    CAPTURE(track);
    auto fast = columnar->track_value(track);
    auto slow = general->track_value(track);
    REQUIRE(fast);
    REQUIRE(slow);
    CHECK((*fast)->size() == 1);
    // Exact equality, not Approx: track "a" adds up three amounts, and adding them in another
    // order could change the last bits.
    CHECK((**fast)[0] == (**slow)[0]);
  }
}

TEST_CASE("anything but a plain schedule of priced assets is left to the general path") {
  struct Case {
    const char* name;
    std::vector<Row> rows;
    Flags flags;
  };
  // Each entry breaks one condition against a pricing time of 0. The last is a plain schedule that
  // is refused for its flag alone.
  const std::vector<Case> cases = {
      {"a choice row", {{0, "a", "+", 1.0, "USD"}, {kYear, "a", ">", 1.0, "STK"}}, 0},
      {"a time going backwards", {{kYear, "a", "+", 1.0, "USD"}, {0, "a", "+", 1.0, "USD"}}, 0},
      {"an asset without a curve", {{0, "a", "+", 1.0, "USD"}, {kYear, "a", "+", 1.0, "XYZ"}}, 0},
      {"a row before the pricing time", {{-1, "a", "+", 1.0, "USD"}, {0, "a", "+", 1.0, "USD"}}, 0},
      {"recorded cashflows", {{0, "a", "+", 1.0, "USD"}}, kFlagCashflow},
  };
  for (const Case& c : cases) {
    CAPTURE(c.name);
    CHECK_FALSE(run_fixed_columnar(testing::flat_market(), 0, c.flags, testing::timetable_of(c.rows)).has_value());
  }
}

TEST_CASE("a null in any column is left to the general path") {
  std::vector<Row> rows;
  for (int i = 0; i < 12; ++i) rows.push_back({i * kYear / 12, "a", "+", 1.0, i % 2 ? "STK" : "USD"});
  // Row 9 is null: past the first whole byte of the bitmap.
  static const std::uint8_t validity[2] = {0xFF, 0xFD};
  for (int column = 0; column < 5; ++column) {
    CAPTURE(column);
    // The columns are rebuilt on each turn so that one column at a time carries the null. In 0xFD
    // only bit 1 is clear, which gives row 8 + 1 = 9.
    EventColumns c = testing::columns_of(rows);
    switch (column) {
      case 0: c.time.validity = validity; break;
      case 1: c.quantity.validity = validity; break;
      case 2: c.track.keys.validity = validity; break;
      case 3: c.op.keys.validity = validity; break;
      case 4: c.unit.keys.validity = validity; break;
    }
    auto t = build_timetable(std::move(c), {});
    // The timetable itself must accept the null; otherwise the refusal below would not be shown to
    // come from run_fixed_columnar.
    REQUIRE(t);
    CHECK_FALSE(run_fixed_columnar(testing::flat_market(), 0, 0, *t).has_value());
  }
  // The same rows without nulls take the columnar path.
  CHECK(run_fixed_columnar(testing::flat_market(), 0, 0, testing::timetable_of(rows)).has_value());
}

}  // namespace
}  // namespace morvik
