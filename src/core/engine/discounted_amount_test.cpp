/*
 * Checks the discounted product and its running sum on small hand-made vectors, comparing bits
 * where rounding or the sign of zero matters and text where whole values are enough.
 */
#include "core/engine/discounted_amount.hpp"

#include <cmath>
#include <vector>

#include "doctest.h"

namespace morvik {
namespace {

ValueVector of(std::vector<double> xs) { return ValueVector::copy_of(xs.data(), xs.size()); }

TEST_CASE("the fused amount groups as the row-by-row product: (discount x quantity) x value, bit for bit") {
  const std::vector<double> d{0.97, 0.1 + 0.2, 1.0 / 3.0};
  // 1e-308 is subnormal, where rounding is coarser, and -0.0 gives a product whose sign must
  // survive.
  const std::vector<double> v{1e-308, 7.0 / 3.0, -0.0};
  const double q = 1.1;
  const ValueVector out = discounted_amount(of(d), q, VectorView{v.data(), v.size()});
  REQUIRE(out.size() == 3);
  // `==` takes -0.0 and 0.0 as equal, so the sign needs its own check.
  for (std::size_t k = 0; k < 3; ++k) CHECK(std::signbit(out.data()[k]) == std::signbit((d[k] * q) * v[k]));
  for (std::size_t k = 0; k < 3; ++k) CHECK(out.data()[k] == (d[k] * q) * v[k]);
}

TEST_CASE("a single discount or value stretches over the paths") {
  const std::vector<double> v{1.0, 2.0};
  const ValueVector scalar_discount = discounted_amount(of({0.5}), 2.0, VectorView{v.data(), v.size()});
  CHECK(scalar_discount.to_text() == of({1.0, 2.0}).to_text());
  const double one = 3.0;
  // (0.5 x 2) x 3 = 3 and (0.25 x 2) x 3 = 1.5.
  const ValueVector scalar_value = discounted_amount(of({0.5, 0.25}), 2.0, VectorView{&one, 1});
  CHECK(scalar_value.to_text() == of({3.0, 1.5}).to_text());
}

TEST_CASE("the running sum stretches a single value and skips a single zero") {
  const std::vector<double> v{1.0, 2.0};
  // The lone 10 becomes two paths: 10 + 1 and 10 + 2.
  ValueVector running = of({10.0});
  add_discounted_amount(running, of({1.0}), 1.0, VectorView{v.data(), v.size()});
  CHECK(running.to_text() == of({11.0, 12.0}).to_text());
  // Adding a single zero leaves every path, and the sign of a negative zero, alone.
  ValueVector zeros = of({-0.0, 5.0});
  const double zero = 0.0;
  add_discounted_amount(zeros, of({1.0}), 1.0, VectorView{&zero, 1});
  // -0.0 + 0.0 would give +0.0, so a sign bit still set shows that the addition was skipped.
  CHECK(std::signbit(zeros.data()[0]));
  CHECK(zeros.data()[1] == 5.0);
}

}  // namespace
}  // namespace morvik
