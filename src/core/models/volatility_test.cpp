#include "core/models/volatility.hpp"

#include <vector>

#include "doctest.h"

namespace morvik::models {
namespace {

TEST_CASE("a flat volatility is the same at every time and coordinate, read one by one or per step") {
  const Volatility vol = Volatility::flat(0.25);
  CHECK(vol.is_flat());
  CHECK(vol.sigma(0.0, 0.0) == 0.25);
  CHECK(vol.sigma(30.0, -4.0) == 0.25);
  const std::vector<double> x{-1.0, 0.0, 2.5};
  std::vector<double> out(3, -1.0);
  vol.fill(1.5, x, out);
  CHECK(out == std::vector<double>{0.25, 0.25, 0.25});
  // A buffer shorter than the coordinates is filled as far as it goes, never past its end.
  std::vector<double> two(2, -1.0);
  vol.fill(1.5, x, two);
  CHECK(two == std::vector<double>{0.25, 0.25});
}

}  // namespace
}  // namespace morvik::models
