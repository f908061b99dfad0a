/*
 * Checks that a valuation cut into blocks of paths agrees exactly with one run over the whole
 * width. The helpers build a two-asset source and small timetables, run them through run_valuation
 * or run_blocked_valuation, and copy the ledger's numbers into plain vectors that can be compared
 * with ==. Each run first restarts its source on block streams, and runs to be compared get
 * streams made from the same numbers. Further tests cover fitted and frozen regression choices,
 * which block's error is reported, and which contracts may be split at all.
 */
#include "core/engine/blocked_run.hpp"

#include <cmath>
#include <string>
#include <vector>

#include "core/engine/driver.hpp"
#include "core/paths/gbm_paths.hpp"
#include "core/timetable/formulas.hpp"
#include "doctest.h"
#include "fixtures.hpp"
#include "test_draws.hpp"

namespace morvik {
namespace {

using testing::kYear;

// Two points fix the curve: with start 100 and growth 0.01 it runs from 100 at 0 to 100 x
// exp(0.3), about 134.99, at 30.
AssetCurve curve(const char* kind, bool base, double start, double growth) {
  auto c = AssetCurve::from_points(kind, base, {0.0, 30.0}, {start, start * std::exp(growth * 30.0)});
  REQUIRE(c);
  return std::move(*c);
}

// The thread count is the only argument that may differ between sources whose runs are compared;
// the tests rely on it leaving the numbers alone.
std::unique_ptr<GbmPaths> two_assets(std::size_t paths, bool antithetic, std::size_t threads) {
  GbmSpec spec;
  spec.names = {"A", "B"};
  spec.forwards.push_back(curve("FORWARDS", false, 100.0, 0.01));
  spec.forwards.push_back(curve("FORWARDS", false, 95.0, 0.0));
  auto rate = AssetCurve::from_points("ZERO_RATES", true, {0.0, 30.0}, {0.03, 0.03});
  REQUIRE(rate);
  spec.discount.push_back(std::move(*rate));
  spec.vol_times = {1.0};
  spec.vols = {0.3, 0.2};
  spec.correlation = {1.0, 0.5, 0.5, 1.0};
  auto p = GbmPaths::make(std::move(spec), paths, antithetic, threads);
  REQUIRE(p);
  return std::move(*p);
}

// Choices between tracks and the assets, sums and a later payment: every
// kind of record the ledger joins.
Timetable contract() {
  // Two rows are choices, the first and the fifth, which is the count the test expects. Settlement
  // runs from the last row up, so x already holds A - 100 when the first row weighs it against p.
  return testing::timetable_of({{kYear, "p", ">", 1.0, "x"},
                                {kYear, "p", "+", 0.01, "A"},
                                {2 * kYear, "x", "+", 1.0, "A"},
                                {2 * kYear, "x", "+", -100.0, "USD"},
                                {2 * kYear, "p", ">", 0.5, "B"},
                                {3 * kYear, "p", "+", 0.02, "B"}});
}

ExpressionPtr formula(std::string_view name, std::vector<double> parameters, std::vector<std::string> inputs) {
  auto e = formula_expression(name, parameters, std::move(inputs));
  REQUIRE(e);
  REQUIRE(*e != nullptr);
  return *e;
}

// A geometric average-price call on A's three yearly fixings, in the core's
// own formulas: no callable keeps it off the blocks.
Timetable asian_call() {
  ExpressionMaps maps;
  std::vector<testing::Row> rows;
  for (int k = 0; k < 3; ++k) {
    // Each fixing reads the sum before it: fixing_0 takes {A}, fixing_1 takes {sum_0, A}. The
    // asset stays last because the valuation pass can lend only an expression's last input without
    // a copy.
    const std::string fixing = "fixing_" + std::to_string(k), sum = "sum_" + std::to_string(k);
    std::vector<std::string> inputs{"A"};
    if (k > 0) inputs.insert(inputs.begin(), "sum_" + std::to_string(k - 1));
    maps.snappers.insert_or_replace(fixing, Snapper{{sum}, formula("running_sum", {1}, std::move(inputs))});
    // A snapper row stores its snaps and leaves no amount, so the quantity 0.0 plays no part in
    // the price.
    rows.push_back({(k + 1) * kYear, "p", "+", 0.0, fixing});
  }
  maps.phrases.insert_or_replace("payoff", formula("average_payoff", {3, 100.0, 1, 1, 0}, {"sum_2", "A"}));
  // The payoff shares its time with the last fixing and must come after it, since sum_2 exists
  // only once that row has run.
  rows.push_back({3 * kYear, "p", "+", 1.0, "payoff"});
  return testing::timetable_of(rows, std::move(maps));
}

// Copies of a ledger's results, so that two runs can be compared after their ledgers are gone.
struct Run {
  double price;
  std::vector<double> pv;
  std::vector<std::vector<double>> cashflows;
  std::vector<std::vector<std::uint64_t>> choices;
};

// `streams` stay with the paths until their next restart.
Run price(GbmPaths& paths, const McSettings& settings, bool whole, testing::BlockStreams& streams,
          const Timetable& t) {
  // A run moves the source forward in time, so a source used again must be restarted first.
  REQUIRE(paths.restart(streams.draws));
  McModel model(settings, paths);
  // Only the whole-width run uses the model made above; the blocked run gets the settings and the
  // source. run_valuation offers the timetable to the model's columnar run first and goes row by
  // row if that returns nothing.
  auto ledger = whole ? run_valuation(model, t) : run_blocked_valuation(settings, t, paths);
  REQUIRE_MESSAGE(ledger, (ledger ? "" : ledger.error().render()));
  auto price = mc_price_value(*ledger);
  REQUIRE(price);
  Run out{*price, {}, {}, {}};
  // The first dereference opens the Result, the second follows a pointer into the ledger, so the
  // values are copied out while the ledger lives.
  const ValueVector& pv = **ledger->track_value(0);
  out.pv.assign(pv.begin(), pv.end());
  // Records are flattened in track order, then record order, so a join that mixed up records would
  // show as a difference.
  for (auto& track : ledger->take_cashflows()) {
    for (auto& record : track.records) out.cashflows.emplace_back(record.amount.begin(), record.amount.end());
  }
  for (auto& event : ledger->take_choices()) {
    for (auto& record : event.tracks) {
      out.choices.emplace_back(record.choice.data(), record.choice.data() + record.choice.size());
    }
  }
  return out;
}

TEST_CASE("blocks valued apart give the whole width's bits, on any number of threads") {
  struct Case {
    bool antithetic;
    Timetable t;
    // The number of choice records expected from the whole-width run.
    std::size_t choices;
  };
  for (const Case& c : {Case{false, contract(), 2}, Case{true, contract(), 2}, Case{true, asian_call(), 0}}) {
    const bool antithetic = c.antithetic;
    const Timetable& t = c.t;
    CAPTURE(antithetic);
    CAPTURE(c.choices);
    const std::size_t n = 5 * kBlockPaths + 38;  // a short last block
    // The flags ask for the records compared below; without them the cashflow and choice lists
    // would have nothing to show.
    McSettings settings{testing::flat_market(), n, 7, 0, kFlagPvVec | kFlagChoices | kFlagCashflow, std::nullopt};
    auto whole_paths = two_assets(n, antithetic, 3);
    testing::BlockStreams streams(whole_paths->block_count(), 7);
    const Run whole = price(*whole_paths, settings, true, streams, t);
    // These two checks keep the later comparisons from passing on empty lists.
    REQUIRE(!whole.cashflows.empty());
    REQUIRE(whole.choices.size() == c.choices);
    for (std::size_t threads : {1UL, 2UL, 8UL}) {
      CAPTURE(threads);
      auto paths = two_assets(n, antithetic, threads);
      // Draws are used up by a run, so each run gets a new set of streams, made from the same 7 to
      // repeat the same numbers.
      testing::BlockStreams same(paths->block_count(), 7);
      const Run blocked = price(*paths, settings, false, same, t);
      // Exact equality on doubles, with no tolerance: one addition made in another order could
      // already fail it.
      CHECK(blocked.pv == whole.pv);
      CHECK(blocked.price == whole.price);
      CHECK(blocked.cashflows == whole.cashflows);
      CHECK(blocked.choices == whole.choices);
      // The source stands where the whole width would: the next step goes on from there.
      ValueVector holder;
      // Every contract here ends at year 3, so stepping on to 3.5 must work and going back to 2.0
      // must be refused.
      CHECK(paths->advance_view(3.5, holder));
      CHECK(!paths->advance_view(2.0, holder));
    }
    // Other streams must move the price, or the equalities above would prove nothing.
    testing::BlockStreams other(whole_paths->block_count(), 8);
    CHECK(price(*whole_paths, settings, false, other, t).price != whole.price);
  }
}

// An American put on A with a choice every year: the last one weighed
// against a track with no value yet, the others against the later ones.
// With a `later` level, the holder is owed `later` - A a year after the last
// choice, which is worth less than nothing where A ends above it.
Timetable american_put(double later) {
  std::vector<testing::Row> rows;
  for (int q = 1; q <= 6; ++q) {
    const std::int64_t t = q * kYear;
    const std::string e = "e" + std::to_string(q);
    // The choice stands before the rows that give e its value, because settlement goes backwards:
    // e is worth 100 - A by the time p is weighed against it.
    rows.push_back({t, "p", ">", 1.0, e});
    rows.push_back({t, e, "+", 100.0, "USD"});
    rows.push_back({t, e, "+", -1.0, "A"});
  }
  if (later > 0.0) {
    // With `later` at 1000 the holder gets 1000 - A at year 7, negative only on paths where A ends
    // above 1000.
    rows.push_back({7 * kYear, "p", "+", later, "USD"});
    rows.push_back({7 * kYear, "p", "+", -1.0, "A"});
  }
  return testing::timetable_of(rows);
}

struct FittedRun {
  Run run;
  std::vector<double> coefficients, exercise, pathwise;
};

FittedRun fitted(GbmPaths& paths, const McSettings& settings, bool whole, testing::BlockStreams& streams,
                 double later) {
  REQUIRE(paths.restart(streams.draws));
  const Timetable t = american_put(later);
  McModel model(settings, paths);
  ChoiceFits fits;
  // The whole-width fit is cut into the same chunks as the blocks, since floating-point sums
  // depend on the order and grouping of their additions.
  auto ledger = whole ? run_valuation(model, t, *settings.regression, choice_rows(t), fits, fit_chunks(paths))
                      : run_blocked_valuation(settings, t, paths, choice_rows(t), fits);
  REQUIRE_MESSAGE(ledger, (ledger ? "" : ledger.error().render()));
  auto price = mc_price_value(*ledger);
  REQUIRE(price);
  FittedRun out{{*price, {}, {}, {}}, fits.coefficients, fits.exercise_probability,
                {fits.pathwise_pv.begin(), fits.pathwise_pv.end()}};
  const ValueVector& pv = **ledger->track_value(0);
  out.run.pv.assign(pv.begin(), pv.end());
  for (auto& track : ledger->take_cashflows()) {
    for (auto& record : track.records) out.run.cashflows.emplace_back(record.amount.begin(), record.amount.end());
  }
  for (auto& event : ledger->take_choices()) {
    for (auto& record : event.tracks) {
      out.run.choices.emplace_back(record.choice.data(), record.choice.data() + record.choice.size());
    }
  }
  return out;
}

TEST_CASE("regression choices fitted over every block give the whole width's fits and bits, on any threads") {
  struct Case {
    const char* name;
    std::vector<std::string> regressors;
    // An upper limit on the paths in a fit: UINT64_MAX sets no limit, while 3'000 thins the
    // candidates.
    std::uint64_t fit_paths;
    bool frozen;  // the fits of a first run handed back: each block decides alone
    double later;
  };
  // The last case's continuation is below 0 on a few paths, in some blocks
  // only: the fits take every finite path, which the other blocks must then
  // measure too.
  const Case cases[] = {{"in the money, every candidate", {}, UINT64_MAX, false, 0.0},
                        {"a second regressor, every s-th candidate", {"B"}, 3'000, false, 0.0},
                        {"frozen fits", {"B"}, UINT64_MAX, true, 0.0},
                        {"the money ruled out by a few paths", {}, UINT64_MAX, false, 1000.0}};
  for (const Case& c : cases) {
    for (bool antithetic : {false, true}) {
      CAPTURE(c.name);
      CAPTURE(antithetic);
      const std::size_t n = 5 * kBlockPaths + 38;  // a short last block
      RegressionSettings regression;
      regression.regressors = c.regressors;
      regression.fit_paths = c.fit_paths;
      McSettings settings{testing::flat_market(), n, 7, 0, kFlagPvVec | kFlagChoices | kFlagCashflow, regression};
      auto whole_paths = two_assets(n, antithetic, 3);
      if (c.frozen) {
        testing::BlockStreams first(whole_paths->block_count(), 5);
        // The first fit uses streams made from 5 and the compared runs use 7, so the frozen
        // coefficients come from other paths than those they decide. It must run before frozen is
        // set.
        settings.regression->coefficients = fitted(*whole_paths, settings, true, first, c.later).coefficients;
        settings.regression->frozen = true;
        // One row for each of the put's six yearly choices.
        settings.regression->frozen_rows = 6;
      }
      testing::BlockStreams streams(whole_paths->block_count(), 7);
      const FittedRun whole = fitted(*whole_paths, settings, true, streams, c.later);
      REQUIRE(!whole.run.choices.empty());
      REQUIRE(whole.exercise.size() == 6);
      // Index 2 is the third year's choice; some paths must exercise there for the comparison to
      // mean anything.
      if (c.later == 0.0) CHECK(whole.exercise[2] > 0.0);
      // Only there does a row's fit take every finite path.
      const std::size_t width = settings.regression->row_width();
      std::size_t all_paths = 0;
      // Coefficients lie row after row, so row r starts at r * width; a leading 0.0 is counted as
      // a fit over every finite path.
      for (std::size_t r = 0; r < 6; ++r) all_paths += whole.coefficients[r * width] == 0.0 ? 1 : 0;
      CHECK((all_paths > 0) == (c.later > 0.0));
      for (std::size_t threads : {1UL, 2UL, 8UL}) {
        CAPTURE(threads);
        auto paths = two_assets(n, antithetic, threads);
        testing::BlockStreams same(paths->block_count(), 7);
        const FittedRun blocked = fitted(*paths, settings, false, same, c.later);
        CHECK(blocked.run.price == whole.run.price);
        CHECK(blocked.run.pv == whole.run.pv);
        CHECK(blocked.run.cashflows == whole.run.cashflows);
        CHECK(blocked.run.choices == whole.run.choices);
        CHECK(blocked.coefficients == whole.coefficients);
        CHECK(blocked.exercise == whole.exercise);
        CHECK(blocked.pathwise == whole.pathwise);
      }
    }
  }
}

// A stream that refuses after `left` calls, naming its block.
class Spent final : public Draws {
 public:
  Spent(std::size_t block, int left) : block_(block), left_(left) {}
  // Both kinds of draw share one counter.
  Result<void> uniforms(std::span<double> out) override { return normals(out); }
  Result<void> normals(std::span<double> out) override {
    // The count is tested before it drops: with left 0 the first call fails, with left 1 the first
    // succeeds and the second fails.
    if (left_-- <= 0) return fail(Error("stream " + std::to_string(block_) + " is spent"));
    for (double& x : out) x = 0.1;
    return {};
  }

 private:
  std::size_t block_;
  int left_;
};

TEST_CASE("a failing block: the first in block order is reported, whichever thread met it first") {
  const std::size_t n = 12 * kBlockPaths;
  McSettings settings{testing::flat_market(), n, 7, 0, 0, std::nullopt};
  // Thread timing differs from round to round, so repeating gives block 9 more chances to fail
  // before block 5.
  for (int round = 0; round < 5; ++round) {
    auto paths = two_assets(n, false, 8);
    // restart gets plain pointers, so this vector must keep the streams alive while the source
    // draws from them.
    std::vector<std::unique_ptr<Draws>> owned;
    std::vector<Draws*> draws;
    for (std::size_t b = 0; b < paths->block_count(); ++b) {
      // Blocks 5 and 9 fail; 9 at its first step, 5 only at its second.
      owned.push_back(std::make_unique<Spent>(b, b == 9 ? 0 : b == 5 ? 1 : 100));
      draws.push_back(owned.back().get());
    }
    REQUIRE(paths->restart(draws));
    auto ledger = run_blocked_valuation(settings, contract(), *paths);
    REQUIRE(!ledger);
    CHECK(ledger.error().render().find("stream 5 is spent") != std::string::npos);
    ValueVector holder;
    // After a failed run the source refuses to advance until it is restarted.
    CHECK(paths->advance_view(5.0, holder).error().render().find("reset them") != std::string::npos);
  }
}

TEST_CASE("contracts with callables are valued over the whole width") {
  ExpressionMaps maps;
  maps.phrases.insert_or_replace("one", testing::expression({}, [](auto) {
    std::vector<ValueVector> out;
    out.emplace_back(1.0);
    return Result<std::vector<ValueVector>>(std::move(out));
  }));
  // Only the predicate is tested here; nothing is valued.
  CHECK(!values_in_blocks(testing::timetable_of({{kYear, "p", "+", 1.0, "one"}}, std::move(maps))));
  CHECK(values_in_blocks(contract()));
  CHECK(values_in_blocks(asian_call()));
  // One callable among the core's formulas keeps the whole contract on the calling thread.
  ExpressionMaps mixed;
  mixed.snappers.insert_or_replace("fix", Snapper{{"s"}, formula("running_sum", {0}, {"A"})});
  mixed.phrases.insert_or_replace("one", testing::expression({}, [](auto) {
    std::vector<ValueVector> out;
    out.emplace_back(1.0);
    return Result<std::vector<ValueVector>>(std::move(out));
  }));
  CHECK(!values_in_blocks(testing::timetable_of({{kYear, "p", "+", 0.0, "fix"}, {kYear, "p", "+", 1.0, "one"}},
                                                std::move(mixed))));
}

}  // namespace
}  // namespace morvik
