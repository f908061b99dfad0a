/*
 * Checks McModel against two hand-written path sources: one with fixed answers, one that simulates
 * and lends out its own buffer. Together they cover the step factor, the fall-back to the curves,
 * the length check and the passing on of errors. The last case checks the averaging of a settled
 * track without any model.
 */
#include "core/engine/mc_model.hpp"

#include <cmath>
#include <span>
#include <vector>

#include "core/paths/draws.hpp"
#include "doctest.h"
#include "fixtures.hpp"

namespace morvik {
namespace {

// Two paths; the step's discount and the asset's values as given.
class Scripted final : public PathSource {
 public:
  // Length of the step factor only; value() keeps giving two numbers, so a test can break one and
  // not the other.
  std::size_t returned = 2;
  int advances = 0;
  Result<std::optional<ValueVector>> advance(double) override {
    ++advances;
    return std::optional<ValueVector>(ValueVector::filled(returned, 0.5));
  }
  Result<std::optional<ValueVector>> value(std::string_view asset) override {
    if (asset == "FAIL") return fail(call_error::method("get_value", "KeyError: 'FAIL'"));
    // An empty optional is not a failure: it tells the model to use the curves.
    if (asset != "STK") return std::optional<ValueVector>{};
    const double v[] = {90.0, 110.0};
    return std::optional<ValueVector>(ValueVector::copy_of(v, 2));
  }
};

TEST_CASE("the path source steps once per later time; the curves answer what it does not") {
  McSettings settings{testing::flat_market(), 2, 7, 0, 0, std::nullopt};
  Scripted source;
  McModel model(settings, source);
  ValueVector discount(1.0);
  // The second call repeats the time, so it must neither step the source nor discount again;
  // otherwise the result would be 0.25. The single starting 1 is widened to one value per path.
  REQUIRE(model.advance(discount, testing::kYear));
  REQUIRE(model.advance(discount, testing::kYear));
  CHECK(source.advances == 1);
  CHECK(discount.to_text() == "[0.5, 0.5]");
  CHECK((*model.asset_value("STK", testing::kYear)).to_text() == "[90, 110]");
  CHECK((*model.asset_value("USD", testing::kYear)).to_text() == "[1]");
}

TEST_CASE("vectors of the wrong length and source failures are refused with their texts") {
  McSettings settings{testing::flat_market(), 2, 7, 0, 0, std::nullopt};
  Scripted source;
  // Three values fit neither the two paths nor the single-value form, so the model must refuse
  // them before multiplying.
  source.returned = 3;
  McModel model(settings, source);
  ValueVector discount(1.0);
  CHECK(model.advance(discount, testing::kYear).error().render() ==
        "Python method 'advance' returned 3 values; expected one per path (2) or a single value");
  // The source's error comes back as it was, with nothing added by the model.
  CHECK(model.asset_value("FAIL", 0).error().render() ==
        "Error in Python method 'get_value', caused by \nKeyError: 'FAIL'");
}

// Normals 1, -1, 1, -1, ...; refuses past `left` draws.
class Alternating final : public Draws {
 public:
  std::size_t left = 100;
  Result<void> uniforms(std::span<double> out) override {
    for (double& u : out) u = 0.5;
    return {};
  }
  Result<void> normals(std::span<double> out) override {
    // Refusing before anything is written or subtracted leaves the output and the remaining count
    // as they were.
    if (out.size() > left) return fail(Error("no more draws"));
    left -= out.size();
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = i % 2 == 0 ? 1.0 : -1.0;
    return {};
  }
};

// The smallest native source: STK = 100 + W on every path, its Brownian
// increments from the draw seam, the paths in a buffer sized once and lent
// to the engine; the curves discount.
class BrownianPaths final : public PathSource {
 public:
  // Both buffers get their full size here and are not resized later, so the pointer lent by
  // value_view stays valid. The draws are held by reference and must outlive the source.
  BrownianPaths(std::size_t paths, Draws& draws) : draws_(draws), level_(paths, 100.0), step_(paths) {}
  // Takes the same step as advance_view and drops its empty view, since the two optionals differ
  // in type.
  Result<std::optional<ValueVector>> advance(double y) override {
    auto moved = advance_view(y, holder_);
    MORVIK_TRY(moved);
    return std::optional<ValueVector>();
  }
  Result<std::optional<ValueVector>> value(std::string_view asset) override {
    if (asset != "STK") return std::optional<ValueVector>();
    return std::optional<ValueVector>(ValueVector::copy_of(level_.data(), level_.size()));
  }
  Result<std::optional<VectorView>> advance_view(double y, ValueVector&) override {
    // Draws come first: if they fail, the levels and t_ keep their values from the last good step.
    MORVIK_TRY(draws_.normals(step_));
    // The variance of a Brownian increment is the time elapsed, so y must not be below t_; McModel
    // asks for steps to later times only.
    const double sd = std::sqrt(y - t_);
    for (std::size_t p = 0; p < level_.size(); ++p) level_[p] += sd * step_[p];
    t_ = y;
    // Having moved the paths, it gives no discount factor, which sends the model to the curve.
    return std::optional<VectorView>();
  }
  Result<std::optional<VectorView>> value_view(std::string_view asset, ValueVector&) override {
    if (asset != "STK") return std::optional<VectorView>();
    // No copy is made, so the next step changes the numbers seen through this view.
    return std::optional<VectorView>(VectorView{level_.data(), level_.size()});
  }
  const double* buffer() const { return level_.data(); }

 private:
  Draws& draws_;
  std::vector<double> level_;
  std::vector<double> step_;
  ValueVector holder_;
  double t_ = 0.0;
};

TEST_CASE("a native path source plugs in: its own buffers lent to the engine, its draws' failure reported") {
  McSettings settings{testing::flat_market(0.05), 4, 7, 0, 0, std::nullopt};
  Alternating draws;
  BrownianPaths source(4, draws);
  McModel model(settings, source);
  ValueVector discount(1.0);
  REQUIRE(model.advance(discount, testing::kYear / 4));
  REQUIRE(model.advance(discount, testing::kYear));
  // Two steps of four paths use 8 of the 100 draws.
  CHECK(draws.left == 92);
  // The curve factor for the full year stands alone; multiplying it onto the quarter-year factor
  // would give exp(-0.0625).
  CHECK(discount[0] == doctest::Approx(std::exp(-0.05)));  // no step factor: the curve's
  ValueVector holder;
  auto stk = model.asset_view("STK", testing::kYear, holder);
  REQUIRE(stk);
  CHECK(stk->data == source.buffer());  // read in place, not copied
  // 100 ± (√0.25 + √0.75) on alternate paths.
  const double w = std::sqrt(0.25) + std::sqrt(0.75);
  // Signs restart with each batch of draws, so path 0 goes up twice and path 1 down twice: about
  // 101.366 and 98.634.
  CHECK(stk->data[0] == doctest::Approx(100.0 + w));
  CHECK(stk->data[1] == doctest::Approx(100.0 - w));

  draws.left = 3;  // fewer than the 4 paths need
  CHECK(model.advance(discount, 2 * testing::kYear).error().render() == "no more draws");
}

TEST_CASE("the price is the mean of track 0") {
  Ledger ledger(4);
  const double v[] = {1, 2, 3, 6};
  // A single `+` event puts the four path values into track 0, whose mean is 12 / 4 = 3.
  REQUIRE(ledger.apply_event(Op{OpKind::Plus, {}}, 0, ValueVector::copy_of(v, 4), 0, 0));
  CHECK(*mc_price_value(ledger) == 3.0);
}

}  // namespace
}  // namespace morvik
