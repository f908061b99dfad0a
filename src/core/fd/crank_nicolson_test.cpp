#include "core/fd/crank_nicolson.hpp"

#include <cmath>

#include "doctest.h"

namespace morvik::fd {
namespace {

// Pure discounting at rate r: dV/dt = r·V. Crank-Nicolson: (1 + rΔ/2)·V(a) =
// (1 − rΔ/2)·V(T), i.e. B = −(1 − rΔ/2)·I so that A = −2·I − B = −(1 + rΔ/2)·I.
class Discounting final : public FdOperator {
 public:
  explicit Discounting(double rate, bool fails = false) : rate_(rate), fails_(fails) {}
  Result<void> explicit_rows(std::int64_t from_ms, std::int64_t to_ms, const Mesher&, ExplicitRows& rows) const override {
    if (fails_) return fail(Error("no market"));
    const double delta = static_cast<double>(from_ms - to_ms) / 3.1536e10;
    for (std::size_t i = 0; i < rows.n; ++i) {
      rows.lower[i] = rows.upper[i] = 0.0;
      rows.diag[i] = -(1.0 - rate_ * delta / 2);
    }
    return {};
  }

 private:
  double rate_;
  bool fails_;
};

TEST_CASE("one step solves A·V(a) = B·V(T) on every track") {
  const Mesher mesher = Mesher::uniform(3, 1.0, 0.0);
  CrankNicolson scheme(mesher.size());
  std::vector<double> a(7, 1.0), b(7, 2.0);
  double* tracks[] = {a.data(), b.data()};
  const std::int64_t year = 31'536'000'000;
  REQUIRE(scheme.step(Discounting(0.1), mesher, year, 0, tracks, 2));
  const double factor = (1 - 0.05) / (1 + 0.05);
  for (double x : a) CHECK(x == doctest::Approx(factor).epsilon(1e-15));
  for (double x : b) CHECK(x == doctest::Approx(2 * factor).epsilon(1e-15));
}

TEST_CASE("an addend joins the right-hand side; without one the step is the plain step bit for bit") {
  const Mesher mesher = Mesher::uniform(3, 1.0, 0.0);
  CrankNicolson scheme(mesher.size());
  const std::int64_t year = 31'536'000'000;
  // The second track's twin goes through the plain step: a null addend must
  // not change a bit, whatever rides along in the same group.
  std::vector<double> a(7, 1.0), b(7, 2.0), twin(7, 2.0);
  std::vector<double> add{0.0, 0.1, 0.2, 0.3, 0.4, 0.5, 0.6};
  double* tracks[] = {a.data(), b.data()};
  const double* addends[] = {add.data(), nullptr};
  REQUIRE(scheme.step(Discounting(0.1), mesher, year, 0, tracks, addends, 2));
  double* alone[] = {twin.data()};
  REQUIRE(scheme.step(Discounting(0.1), mesher, year, 0, alone, 1));
  // A = −(1 + 0.05)·I, B = −(1 − 0.05)·I: V(a) = (B·V + add) / A.
  for (std::size_t i = 0; i < a.size(); ++i) {
    CHECK(a[i] == doctest::Approx((-(1 - 0.05) + add[i]) / -(1 + 0.05)).epsilon(1e-15));
  }
  CHECK(b == twin);
}

TEST_CASE("a failing operator leaves the tracks untouched, with or without tracks") {
  const Mesher mesher = Mesher::uniform(3, 1.0, 0.0);
  CrankNicolson scheme(mesher.size());
  std::vector<double> a(7, 1.0);
  double* tracks[] = {a.data()};
  CHECK(scheme.step(Discounting(0.1, true), mesher, 1000, 0, tracks, 1).error().render() == "no market");
  CHECK(a[3] == 1.0);
  CHECK_FALSE(scheme.step(Discounting(0.1, true), mesher, 1000, 0, nullptr, 0));
}

}  // namespace
}  // namespace morvik::fd
