/*
 * Runs the Monte Carlo model on a scripted two-path source to check which answers come from the
 * source and which from the curves, how bad lengths and failures are reported, and how the price
 * is averaged.
 */
#include "core/engine/mc_model.hpp"

#include <cmath>

#include "doctest.h"
#include "fixtures.hpp"

namespace morvik {
namespace {

// Two paths; the step's discount and the asset's values as given.
class Scripted final : public PathSource {
 public:
  std::size_t returned = 2;
  int advances = 0;
  Result<std::optional<ValueVector>> advance(double) override {
    ++advances;
    return std::optional<ValueVector>(ValueVector::filled(returned, 0.5));
  }
  Result<std::optional<ValueVector>> value(std::string_view asset) override {
    if (asset == "FAIL") return fail(call_error::method("get_value", "KeyError: 'FAIL'"));
    // An empty optional means "no answer" and is not an error: the model then takes USD from the
    // curves and gets [1].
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
  REQUIRE(model.advance(discount, testing::kYear));
  // Repeating the time must not step again; a second step would leave [0.25, 0.25].
  REQUIRE(model.advance(discount, testing::kYear));
  CHECK(source.advances == 1);
  CHECK(discount.to_text() == "[0.5, 0.5]");
  CHECK((*model.asset_value("STK", testing::kYear)).to_text() == "[90, 110]");
  CHECK((*model.asset_value("USD", testing::kYear)).to_text() == "[1]");
}

TEST_CASE("vectors of the wrong length and source failures are refused with their texts") {
  McSettings settings{testing::flat_market(), 2, 7, 0, 0, std::nullopt};
  Scripted source;
  source.returned = 3;
  McModel model(settings, source);
  ValueVector discount(1.0);
  // Three values fit neither the two paths nor the single-value form.
  CHECK(model.advance(discount, testing::kYear).error().render() ==
        "Python method 'advance' returned 3 values; expected one per path (2) or a single value");
  // A failure in the source is returned, not replaced by a curve value.
  CHECK(model.asset_value("FAIL", 0).error().render() ==
        "Error in Python method 'get_value', caused by \nKeyError: 'FAIL'");
}

TEST_CASE("the price is the mean of track 0") {
  Ledger ledger(4);
  const double v[] = {1, 2, 3, 6};
  REQUIRE(ledger.apply_event(Op{OpKind::Plus, {}}, 0, ValueVector::copy_of(v, 4), 0, 0));
  // (1 + 2 + 3 + 6) / 4 = 3.
  CHECK(*mc_price_value(ledger) == 3.0);
}

}  // namespace
}  // namespace morvik
