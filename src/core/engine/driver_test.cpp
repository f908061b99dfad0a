/*
 * Runs whole timetables through run_valuation with the deterministic model and checks the settled
 * tracks or the rendered error text. The cases that need expressions register lambdas as snappers
 * or phrases in an ExpressionMaps, which moves into the timetable before the run. The market's
 * rate is zero and the pricing time is 0, so discounting changes no amount and the totals can be
 * worked by hand. Settlement goes from the last row to the first, so what later rows leave in a
 * track is what an earlier row reading that track receives.
 */
#include "core/engine/driver.hpp"

#include <memory>

#include "core/engine/fixed_model.hpp"
#include "doctest.h"
#include "fixtures.hpp"

namespace morvik {
namespace {

using testing::kYear;
using testing::timetable_of;

// The cashflow flag makes run_fixed_columnar decline, so even plain `+` rows of assets have to
// take the general path here. The model can be local because the ledger is returned by value.
Result<Ledger> run(const Timetable& t) {
  FixedModel model(testing::flat_market(0.0), 0, kFlagCashflow);
  return run_valuation(model, t);
}

// An expression returns one vector per output; this wraps a single number as one output of width
// 1, the width of FixedModel.
std::vector<ValueVector> one(double x) {
  std::vector<ValueVector> out;
  out.emplace_back(x);
  return out;
}

TEST_CASE("a snapper stores its outputs, and a phrase reads them and the assets") {
  ExpressionMaps maps;
  // The braces name the output first, then the expression with its inputs; in[0] is the value of
  // STK and in[0][0] its single path.
  maps.snappers.insert_or_replace("fix", Snapper{{"spot"}, testing::expression({"STK"}, [](std::vector<ValueVector> in) {
                                                   return Result<std::vector<ValueVector>>(one(in[0][0]));
                                                 })});
  maps.phrases.insert_or_replace("twice", testing::expression({"spot"}, [](std::vector<ValueVector> in) {
                                   return Result<std::vector<ValueVector>>(one(2 * in[0][0]));
                                 }));
  // The row whose unit is the snapper adds nothing to the track: the total is 2 x 100 from the
  // second row, not 300.
  const Timetable t = timetable_of({{0, "a", "+", 1.0, "fix"}, {0, "a", "+", 1.0, "twice"}}, std::move(maps));
  auto ledger = run(t);
  REQUIRE(ledger);
  // exp(ln 100) is 100 only to rounding.
  CHECK((**ledger->track_value(0))[0] == doctest::Approx(200.0).epsilon(1e-14));
}

TEST_CASE("a snap reaches every later reader until it is overwritten; a track reaches every row that reads it") {
  // The pass hands a snap's last read its buffer and settlement a track's
  // last reader the track itself: every reader before those still sees the
  // value. "fix" stores 1, then 2 when it runs again; "sq" reads s twice.
  ExpressionMaps maps;
  // Shared, so that the count carries on from one run of the snapper to the next even if the
  // closure is copied.
  auto calls = std::make_shared<int>(0);
  maps.snappers.insert_or_replace("fix", Snapper{{"s", "unused"}, testing::expression({"STK"}, [calls](auto) {
                                                   // Outputs are matched to names by position: the
                                                   // count goes to s and -1 to unused, which no row
                                                   // reads.
                                                   std::vector<ValueVector> out = one(++*calls);
                                                   out.emplace_back(-1.0);
                                                   return Result<std::vector<ValueVector>>(std::move(out));
                                                 })});
  maps.phrases.insert_or_replace("sq", testing::expression({"s", "s"}, [](std::vector<ValueVector> in) {
                                   return Result<std::vector<ValueVector>>(one(in[0][0] * in[1][0]));
                                 }));
  // Going backwards, the last row leaves b = 12. The rows on a then add 1000 x 4, 100 x 2, 10 x 1
  // and 1 x 1, which is 4211, and the first payment of b brings a to 4223. The reads at one year
  // must still see s = 1, although s is 2 by the end.
  const Timetable t = timetable_of({{0, "a", "+", 1.0, "fix"},
                                    {0, "a", "+", 1.0, "b"},  // b's last reader in settlement
                                    {0, "c", "+", 1.0, "b"},
                                    {kYear, "a", "+", 1.0, "s"},
                                    {kYear, "a", "+", 10.0, "sq"},
                                    {3 * kYear, "a", "+", 1.0, "fix"},
                                    {3 * kYear, "a", "+", 100.0, "s"},
                                    {4 * kYear, "a", "+", 1000.0, "sq"},
                                    {5 * kYear, "b", "s", 3.0, "s"}},  // the snap as unit, then as condition
                                   std::move(maps));
  auto ledger = run(t);
  REQUIRE_MESSAGE(ledger, (ledger ? "" : ledger.error().render()));
  // b = 0 (1 - s) + 3 s s with s = 2; a = b + 1 + 10 + 100 s + 1000 s s
  CHECK((*ledger->track_value(0))->to_text() == "[4223]");
  CHECK((*ledger->track_value(1))->to_text() == "[12]");  // c, the second track named
}

// The weight w gives track = (1 - w) x track + w x amount. The later row leaves 4, then the row at
// 0 makes it 0.5 x 4 + 0.5 x 10 = 7.
TEST_CASE("a named op makes the event conditional on that name's value") {
  ExpressionMaps maps;
  maps.phrases.insert_or_replace("half", testing::expression({}, [](auto) {
                                   return Result<std::vector<ValueVector>>(one(0.5));
                                 }));
  const Timetable t = timetable_of({{0, "a", "half", 10.0, "USD"}, {kYear, "a", "+", 4.0, "USD"}}, std::move(maps));
  auto ledger = run(t);
  REQUIRE(ledger);
  CHECK((*ledger->track_value(0))->to_text() == "[7]");
}

TEST_CASE("failures read as the engine has always worded them") {
  SUBCASE("an expression that depends on itself") {
    ExpressionMaps maps;
    // The phrase lists itself as an input, so its value could not be found without already having
    // it.
    maps.phrases.insert_or_replace("p", testing::expression({"p"}, [](auto) {
                                     return Result<std::vector<ValueVector>>(one(1));
                                   }));
    const auto e = run(timetable_of({{0, "a", "+", 1.0, "p"}}, std::move(maps))).error().render();
    // Only the tail is compared, which leaves the event description in front of it free to change.
    CHECK(e.ends_with("caused by \nExpression 'p' depends on its own value"));
  }
  SUBCASE("a failing phrase") {
    ExpressionMaps maps;
    // The lambda fails through its Result; the expected text shows one layer added around the
    // message, naming the phrase stage.
    maps.phrases.insert_or_replace("p", testing::expression({}, [](auto) {
                                     return Result<std::vector<ValueVector>>(fail(Error("ValueError: no")));
                                   }));
    const auto e = run(timetable_of({{0, "a", "+", 1.0, "p"}}, std::move(maps))).error().render();
    CHECK(e.ends_with("caused by \nError in Phrase Evaluation, caused by \nValueError: no"));
  }
  SUBCASE("rows out of time order") {
    // The first row moves the current time to one year, 31536000000 in milliseconds, and the row
    // at 0 then lies before it. No expressions are needed, so the maps are left out.
    const auto e = run(timetable_of({{kYear, "a", "+", 1.0, "USD"}, {0, "a", "+", 1.0, "USD"}})).error().render();
    CHECK(e.ends_with("caused by \nevent time is earlier than the current time 31536000000"));
  }
  SUBCASE("a phrase result that cannot combine with the ledger is reported at its event") {
    ExpressionMaps maps;
    maps.phrases.insert_or_replace("v", testing::expression({}, [](auto) {
                                     std::vector<ValueVector> out;
                                     // Three values against a ledger of width 1: neither side of
                                     // the pair is the expected length, and a length of 3 cannot
                                     // be spread over one path.
                                     out.push_back(ValueVector::filled(3, 1.0));
                                     return Result<std::vector<ValueVector>>(std::move(out));
                                   }));
    const auto e = run(timetable_of({{0, "a", "+", 1.0, "v"}}, std::move(maps))).error().render();
    // The clash arises from the value's length, not inside the phrase, so the prefix checks that
    // the message still points at row 0.
    CHECK(e.starts_with("Error at event:\n  #0: "));
    CHECK(e.ends_with("caused by \nValue vectors of lengths 1 and 3 cannot be combined"));
  }
}

}  // namespace
}  // namespace morvik
