/*
 * Works small ledgers of one to three paths by hand and compares values, records and error texts
 * exactly. Events are applied from the highest number down, as settlement does, and values are
 * read with track_value while the records are taken out.
 */
#include "core/ledger/ledger.hpp"

#include <cmath>

#include "doctest.h"

// The full property check (every op sequence against an eager reference) runs
// from tests/test_ledger.py through tests/native/ledger_harness.cpp; these are
// the hand-worked cases that name each rule.
namespace morvik {
namespace {

ValueVector of(std::initializer_list<double> xs) { return ValueVector::copy_of(std::data(xs), xs.size()); }
Op op(OpKind k) { return Op{k, {}}; }

// Empties the ledger's cashflows, so a second call on the same ledger returns an empty string.
std::string cashflows_text(Ledger& ledger) {
  std::string out;
  for (auto& t : ledger.take_cashflows()) {
    for (auto& r : t.records) out += std::to_string(t.track) + "/" + std::to_string(r.event) + "=" + r.amount.to_text() + " ";
  }
  return out;
}

TEST_CASE("a choice above the continuation takes it and gives up the later cashflows on its paths only") {
  Ledger ledger(3);
  // Settled from the last row: event 5 pays 10, event 4 offers (20, 5, 30), event 3 pays 1.
  REQUIRE(ledger.apply_event(op(OpKind::Plus), 0, of({10, 10, 10}), 5, kFlagCashflow | kFlagChoices));
  // Against a continuation of 10, paths 0 and 2 take 20 and 30, while path 1 keeps 10 because 5 is
  // lower.
  REQUIRE(ledger.apply_event(op(OpKind::Max), 0, of({20, 5, 30}), 4, kFlagCashflow | kFlagChoices));
  REQUIRE(ledger.apply_event(op(OpKind::Plus), 0, of({1}), 3, kFlagCashflow | kFlagChoices));
  CHECK((*ledger.track_value(0))->to_text() == "[21, 11, 31]");
  // Each path's records add up to its value: 1 + 20 + 0 = 21, 1 + 0 + 10 = 11 and 1 + 30 + 0 = 31.
  CHECK(cashflows_text(ledger) == "0/3=[1, 1, 1] 0/4=[20, 0, 30] 0/5=[0, 10, 0] ");
  // The Plus events carried the choices flag too, yet only the Max leaves an entry.
  const auto choices = ledger.take_choices();
  REQUIRE(choices.size() == 1);
  CHECK(choices[0].event == 4);
  CHECK(choices[0].tracks[0].choice[0] == 1);
  CHECK(choices[0].tracks[0].choice[1] == 0);
}

TEST_CASE("a condition blends the continuation with its amount") {
  Ledger ledger(1);
  REQUIRE(ledger.apply_event(op(OpKind::Plus), 0, of({100}), 2, kFlagCashflow));
  REQUIRE(ledger.apply_condition(of({0.25}), 0, of({50}), 1, kFlagCashflow));
  // 100 * 0.75 + 50 * 0.25 = 75 + 12.5, the same two parts that the records hold.
  CHECK((*ledger.track_value(0))->to_text() == "[87.5]");
  CHECK(cashflows_text(ledger) == "0/1=[12.5] 0/2=[75] ");
}

TEST_CASE("a NaN offer is never taken, and min takes the lower value") {
  const double nan = std::nan("");
  Ledger ledger(2);
  REQUIRE(ledger.apply_event(op(OpKind::Plus), 0, of({4, 4}), 2, 0));
  // Path 0 stays at 4 since NaN > 4 is false, and path 1 rises to 9; the single 1 then lowers
  // both.
  REQUIRE(ledger.apply_event(op(OpKind::Max), 0, of({nan, 9}), 1, 0));
  REQUIRE(ledger.apply_event(op(OpKind::Min), 0, of({1}), 0, 0));
  CHECK((*ledger.track_value(0))->to_text() == "[1, 1]");
}

TEST_CASE("failures read as before") {
  Ledger ledger(2);
  const auto noop = ledger.apply_event(op(OpKind::NoOp), 0, of({1}), 0, 0);
  CHECK(noop.error().render() == "Error in Op, caused by \nUnknown Op ''");
  // Three values fit neither width 2 nor the single-value form, and the zeros checked last show
  // that the track was not touched.
  const auto mismatch = ledger.apply_event(op(OpKind::Plus), 0, of({1, 2, 3}), 0, 0);
  CHECK(mismatch.error().render() == "Value vectors of lengths 2 and 3 cannot be combined");
  CHECK(mismatch.error().code() == Error::Code::LengthMismatch);
  CHECK(ledger.track_value(5).error().render() == "Track 5 not found");
  // The no-op created track 0 before failing.
  CHECK((*ledger.track_value(0))->to_text() == "[0, 0]");
}

}  // namespace
}  // namespace morvik
