/*
 * Runs every formula on small hand-worked inputs and checks values, buffer reuse and refusals.
 * Most tests build an expression with `made`, feed it through `run` or `run_lent`, and compare the
 * result with `check_same`. `run` hands its vectors over, so a formula may write into them, while
 * `run_lent` passes bare views that must stay as they were. The table of cases goes through both,
 * so the two ways of calling have to agree bit for bit, apart from which NaN comes out.
 */
#include "core/timetable/formulas.hpp"

#include <cmath>
#include <limits>
#include <tuple>
#include <string>
#include <vector>

#include "doctest.h"
#include "fixtures.hpp"

namespace morvik {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The two REQUIREs catch different outcomes: a refused formula is an error, but an unsupported
// number of inputs succeeds with a null pointer. Use this only for counts the formula takes. The
// names in0, in1 and so on are placeholders, since the formulas work by position.
ExpressionPtr made(std::string_view formula, std::vector<double> parameters, std::size_t inputs) {
  std::vector<std::string> names;
  for (std::size_t k = 0; k < inputs; ++k) names.push_back("in" + std::to_string(k));
  auto expression = formula_expression(formula, parameters, std::move(names));
  REQUIRE(expression);
  REQUIRE(*expression != nullptr);
  return *expression;
}

ValueVector vec(std::vector<double> values) { return ValueVector::copy_of(values.data(), values.size()); }

// Takes the inputs by value and gives each its own ValueVector, so the expression owns them and
// may return one of their buffers as the result.
std::vector<double> run(const ExpressionPtr& e, std::vector<std::vector<double>> inputs) {
  std::vector<ValueVector> in;
  for (auto& values : inputs) in.push_back(vec(values));
  auto out = e->evaluate(std::move(in));
  REQUIRE(out);
  REQUIRE(out->size() == 1);
  return {(*out)[0].begin(), (*out)[0].end()};
}

// The same with every input lent in place: nothing handed over, nothing written.
std::vector<double> run_lent(const ExpressionPtr& e, const std::vector<std::vector<double>>& inputs) {
  std::vector<VectorView> views;
  for (const auto& values : inputs) views.push_back({values.data(), values.size()});
  // One empty vector per view says that nothing was handed over: for a non-empty view,
  // `Inputs::owns` finds a different size and the formula must allocate its result.
  std::vector<ValueVector> owned(inputs.size());
  REQUIRE(e->reads_views());
  auto out = e->evaluate_views(views, owned);
  REQUIRE(out);
  REQUIRE(out->size() == 1);
  return {(*out)[0].begin(), (*out)[0].end()};
}

// Equal element by element, NaN matching NaN and zeros by sign.
void check_same(const std::vector<double>& got, const std::vector<double>& want) {
  // Must stop the test on a mismatch, because the loop indexes `want` by the size of `got`.
  REQUIRE(got.size() == want.size());
  for (std::size_t i = 0; i < got.size(); ++i) {
    INFO("element " << i << ": " << got[i] << " against " << want[i]);
    if (std::isnan(want[i])) {
      CHECK(std::isnan(got[i]));
    } else {
      CHECK(got[i] == want[i]);
      // −0 == +0 is true, so only the sign bit shows a payoff that kept −0 where +0 is wanted.
      CHECK(std::signbit(got[i]) == std::signbit(want[i]));
    }
  }
}

// One row of the table. `inputs` are in the formula's own order (previous sum or indicator first,
// asset last), and their number also selects the formula's form.
struct Case {
  const char* what;
  const char* formula;
  std::vector<double> parameters;
  std::vector<std::vector<double>> inputs;
  std::vector<double> want;
};

TEST_CASE("each formula computes its payoff elementwise, NaN kept where NumPy keeps it") {
  // The wanted values use the same std::log calls as the formula, since the comparison is exact
  // and a typed decimal could miss the last bit.
  const double l2 = std::log(2.0), l4 = std::log(4.0);
  // Worked rows: the arithmetic average-price put has 36 / 4 = 9, so max(10 − 9, 0) = 1. The
  // average-strike call has 20 / 2 = 10, so assets 12 and 8 give 2 and 0. In the nine-path row the
  // eighth path is 16 / 2 − (−8) = 16, and the ninth, a NaN, goes through the scalar loop after
  // the lanes. A NaN asset leaves a first-date barrier alive (1), because NaN ≥ 5 is false.
  const std::vector<Case> cases{
      {"sum, first fixing", "running_sum", {0}, {{1.0, kNaN, -2.0}}, {1.0, kNaN, -2.0}},
      {"sum", "running_sum", {0}, {{10.0, 10.0, kNaN}, {1.0, -2.0, 3.0}}, {11.0, 8.0, kNaN}},
      {"log sum, first fixing", "running_sum", {1}, {{2.0, 0.0, -1.0, kNaN}}, {l2, -kInf, kNaN, kNaN}},
      {"log sum", "running_sum", {1}, {{1.0, -3.0}, {4.0, -4.0}}, {l4 + 1.0, kNaN}},
      {"sum onto a single previous value", "running_sum", {0}, {{5.0}, {1.0, 2.0}}, {6.0, 7.0}},
      {"sum of a single asset value", "running_sum", {1}, {{1.0, 2.0}, {4.0}}, {l4 + 1.0, l4 + 2.0}},
      {"arithmetic average-price call", "average_payoff", {4, 10.0, 1, 0, 0},
       {{48.0, 36.0, 40.0, kNaN}, {0.0, 0.0, 0.0, 0.0}}, {2.0, 0.0, 0.0, kNaN}},
      {"arithmetic average-price put", "average_payoff", {4, 10.0, 0, 0, 0}, {{48.0, 36.0}, {0.0, 0.0}}, {0.0, 1.0}},
      {"geometric average-price call", "average_payoff", {2, 1.0, 1, 1, 0}, {{l4 + l4, 0.0}, {0.0, 0.0}},
       {std::exp((l4 + l4) / 2.0) - 1.0, 0.0}},
      {"arithmetic average-strike call", "average_payoff", {2, 0.0, 1, 0, 1}, {{20.0, 20.0, 20.0}, {12.0, 8.0, kNaN}},
       {2.0, 0.0, kNaN}},
      {"geometric average-strike put", "average_payoff", {2, 0.0, 0, 1, 1}, {{l4 + l4}, {1.0, 5.0}},
       {std::exp((l4 + l4) / 2.0) - 1.0, 0.0}},
      {"average price keeps the sum's width", "average_payoff", {1, 1.0, 1, 0, 0}, {{3.0}, {0.0, 0.0}}, {2.0}},
      {"vanilla call, at the strike +0", "vanilla_payoff", {10.0, 1}, {{12.0, 10.0, 8.0, kNaN}}, {2.0, 0.0, 0.0, kNaN}},
      {"vanilla put", "vanilla_payoff", {10.0, 0}, {{12.0, 10.0, 8.0}}, {0.0, 0.0, 2.0}},
      {"a payoff of −0 is +0, as NumPy's maximum gives", "vanilla_payoff", {0.0, 1}, {{-0.0}}, {0.0}},
      {"above", "above", {1.0, 1}, {{2.0, 1.0, 0.0, kNaN}}, {1.0, 0.0, 0.0, 0.0}},
      {"below", "above", {1.0, 0}, {{2.0, 1.0, 0.0, kNaN}}, {0.0, 0.0, 1.0, 0.0}},
      {"up barrier, first date", "barrier_monitor", {5.0, 1}, {{6.0, 5.0, 4.0, kNaN}}, {0.0, 0.0, 1.0, 1.0}},
      {"down barrier", "barrier_monitor", {5.0, 0}, {{1.0, 1.0, 0.0, kNaN}, {6.0, 5.0, 6.0, 6.0}},
       {1.0, 0.0, 0.0, kNaN}},
      {"knocked out stays out, 0 × inf is NaN as in NumPy", "barrier_monitor", {5.0, 1}, {{kInf}, {7.0, 1.0}},
       {kNaN, kInf}},
      {"one minus", "one_minus", {}, {{1.0, 0.0, 0.25, kNaN}}, {0.0, 1.0, 0.75, kNaN}},
      {"difference", "difference", {}, {{1.0, 1.0, kNaN}, {1.0, 0.0, 0.0}}, {0.0, 1.0, kNaN}},
      {"difference from one value", "difference", {}, {{1.0}, {1.0, 0.0}}, {0.0, 1.0}},
      {"one value over no path", "difference", {}, {{1.0}, {}}, {}},
      {"no path under one value", "running_sum", {0}, {{}, {2.0}}, {}},
      {"nine paths: four lanes twice and one alone", "average_payoff", {2, 1.0, 0, 0, 1},
       {{2.0, 4.0, 6.0, 8.0, 10.0, 12.0, 14.0, 16.0, kNaN}, {2.0, 1.0, 9.0, 0.0, 5.0, 5.0, 8.0, -8.0, 1.0}},
       {0.0, 1.0, 0.0, 4.0, 0.0, 1.0, 0.0, 16.0, kNaN}},
  };
  for (const Case& c : cases) {
    INFO(c.what);
    const ExpressionPtr e = made(c.formula, c.parameters, c.inputs.size());
    CHECK(e->runs_on_any_thread());
    check_same(run(e, c.inputs), c.want);
    // Copied before the lent run, which reads the storage of `c.inputs` directly; the loop below
    // then shows that no input was written to.
    const auto kept = c.inputs;
    check_same(run_lent(e, c.inputs), c.want);
    for (std::size_t k = 0; k < kept.size(); ++k) check_same(c.inputs[k], kept[k]);
  }
}

// The previous sum is a single value, which `Inputs::buffer` passes over, so the three-path
// asset's buffer is taken although it is also being read.
TEST_CASE("a formula's result takes a path-long input's buffer") {
  const ExpressionPtr sum = made("running_sum", {1}, 2);
  std::vector<ValueVector> in;
  in.push_back(ValueVector(1.0));
  in.push_back(vec({1.0, 2.0, 4.0}));
  // Read before the move, as `in` no longer holds the vectors afterwards.
  const double* buffer = in[1].data();
  auto out = sum->evaluate(std::move(in));
  REQUIRE(out);
  CHECK((*out)[0].data() == buffer);
}

TEST_CASE("a lent asset is read in place and the previous sum's buffer takes the result") {
  const ExpressionPtr sum = made("running_sum", {0}, 2);
  const std::vector<double> asset{1.0, 2.0, 4.0};
  std::vector<ValueVector> owned;
  owned.push_back(vec({10.0, 20.0, 40.0}));
  // The empty second entry marks the asset as lent and keeps `owned` in step with `views`, which
  // are matched by index.
  owned.emplace_back();
  const double* previous = owned[0].data();
  const VectorView views[2] = {VectorView::of(owned[0]), {asset.data(), asset.size()}};
  auto out = sum->evaluate_views(views, owned);
  REQUIRE(out);
  // The same address proves that the sum was written over the previous one, 10 + 1 = 11 on the
  // first path, without a new allocation.
  CHECK((*out)[0].data() == previous);
  check_same({(*out)[0].begin(), (*out)[0].end()}, {11.0, 22.0, 44.0});
  // An expression that does not read views is handed copies of lent inputs.
  const ExpressionPtr callable = testing::expression({"a"}, [](std::vector<ValueVector> in) {
    in[0][0] = -1.0;
    std::vector<ValueVector> results;
    results.push_back(std::move(in[0]));
    return Result<std::vector<ValueVector>>(std::move(results));
  });
  // One empty vector for the one input: the asset is lent, so the callable's write of −1 must land
  // in a copy.
  std::vector<ValueVector> none(1);
  const VectorView lent[1] = {{asset.data(), asset.size()}};
  auto copied = callable->evaluate_views(lent, none);
  REQUIRE(copied);
  CHECK(!callable->reads_views());
  CHECK(asset[0] == 1.0);
  CHECK((*copied)[0][0] == -1.0);
}

// Lengths 2 and 3 cannot be broadcast, as neither is 1. The code is checked and not the text, so
// callers can tell this error from others.
TEST_CASE("inputs of two different path counts are refused") {
  auto out = made("difference", {}, 2)->evaluate([] {
    std::vector<ValueVector> in;
    in.push_back(vec({1.0, 2.0}));
    in.push_back(vec({1.0, 2.0, 3.0}));
    return in;
  }());
  REQUIRE(!out);
  CHECK(out.error().code() == Error::Code::LengthMismatch);
}

TEST_CASE("formulas refuse what they cannot compute, and leave other input counts to the caller") {
  struct Refusal {
    const char* formula;
    std::vector<double> parameters;
    const char* text;
  };
  // Every row is tried with two inputs, even vanilla_payoff, which takes one: parameters are
  // checked before the input count, so the error comes first. NaN is refused as a flag because it
  // differs from both 0 and 1, and as a count because NaN ≥ 1 is false.
  const std::vector<Refusal> refusals{
      {"running_product", {0}, "unknown formula 'running_product'"},
      {"running_sum", {}, "formula 'running_sum': takes 1 parameters, not 0"},
      {"vanilla_payoff", {1.0, 2.0}, "formula 'vanilla_payoff': parameter 1 is a flag (0 or 1), not 2"},
      {"average_payoff", {0, 1.0, 1, 0, 0}, "whole number of at least 1, not 0"},
      {"average_payoff", {2.5, 1.0, 1, 0, 0}, "not 2.5"},
      {"average_payoff", {kNaN, 1.0, 1, 0, 0}, "not NaN"},
      {"average_payoff", {4, 1.0, 1, kNaN, 0}, "parameter 3 is a flag (0 or 1), not NaN"},
  };
  for (const Refusal& r : refusals) {
    INFO(r.formula << " " << r.text);
    auto e = formula_expression(r.formula, r.parameters, {"a", "b"});
    REQUIRE(!e);
    CHECK(e.error().render().find(r.text) != std::string::npos);
  }
  // The strike of an average-price option is a number, not a flag.
  CHECK(formula_expression("average_payoff", std::vector<double>{4, 101.5, 0, 1, 0}, {"a", "b"}));
  // Each count lies just outside the formula's range, with valid parameters, so the answer is a
  // success holding nullptr and not an error.
  for (const auto& [formula, parameters, count] : std::vector<std::tuple<const char*, std::vector<double>, std::size_t>>{
           {"running_sum", {0}, 0}, {"running_sum", {0}, 3}, {"average_payoff", {4, 1.0, 1, 0, 0}, 1},
           {"vanilla_payoff", {1.0, 1}, 2}, {"difference", {}, 1}, {"one_minus", {}, 2}}) {
    INFO(formula << " on " << count << " inputs");
    auto e = formula_expression(formula, parameters, std::vector<std::string>(count, "x"));
    REQUIRE(e);
    CHECK(*e == nullptr);
  }
}

}  // namespace
}  // namespace morvik
