#include "core/paths/normals.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <numbers>
#include <vector>

#include "core/paths/lane_math.hpp"
#include "doctest.h"

namespace morvik {
namespace {

// Uniforms on (0, 1) as a bit generator gives them: 53 bits and a half.
std::vector<double> uniforms(std::size_t n, std::uint64_t s = 88172645463325252ULL) {
  std::vector<double> u(n);
  for (double& x : u) {
    s ^= s << 13, s ^= s >> 7, s ^= s << 17;
    x = (static_cast<double>(s >> 11) + 0.5) * 0x1p-53;
  }
  return u;
}

double ulps(double got, double want) {
  return std::abs(got - want) / (std::nextafter(std::abs(want), INFINITY) - std::abs(want));
}

TEST_CASE("Box-Muller pairs the first half's radii with the second half's angles, within a few ulps of libm") {
  for (std::size_t n : {4096UL, 7UL, 1UL}) {
    CAPTURE(n);
    std::vector<double> u = uniforms(n);
    // the extremes of a 53-bit uniform, and the quadrant edges of the angle
    if (n >= 8) u[0] = 0.5 * 0x1p-53, u[1] = 1.0 - 0x1p-54, u[n / 2] = 0.25, u[n / 2 + 1] = 0.75;
    std::vector<double> z = u;
    const double spare = 0.375;
    box_muller(z, spare);
    const std::size_t half = n / 2;
    for (std::size_t k = 0; k < half; ++k) {
      const double r = std::sqrt(-2.0 * std::log(u[k]));
      const double th = 2.0 * std::numbers::pi * u[k + half];
      // within a few ulps of the radius: near their zeros sin and cos keep only absolute digits
      CHECK(std::abs(z[k] - r * std::cos(th)) <= 1.5e-15 * r);
      CHECK(std::abs(z[k + half] - r * std::sin(th)) <= 1.5e-15 * r);
    }
    if (n % 2) CHECK(ulps(z[n - 1], std::sqrt(-2.0 * std::log(u[n - 1])) * std::cos(2.0 * std::numbers::pi * spare)) < 8);
  }
}

TEST_CASE("the normals have the standard moments") {
  std::vector<double> z = uniforms(1 << 20, 12345);
  box_muller(z, 0.5);
  double m1 = 0, m2 = 0, m4 = 0;
  for (double x : z) m1 += x, m2 += x * x, m4 += x * x * x * x;
  const double n = static_cast<double>(z.size());
  CHECK(std::abs(m1 / n) < 4.0 / std::sqrt(n));
  CHECK(std::abs(m2 / n - 1.0) < 4.0 * std::sqrt(2.0 / n));
  CHECK(std::abs(m4 / n - 3.0) < 4.0 * std::sqrt(96.0 / n));
}

TEST_CASE("affine_exp is within two ulps of libm over the whole range, 0 and infinity past it") {
  std::vector<double> x;
  for (double v = -745.0; v <= 709.7; v += 0.37) x.push_back(v);
  for (double v : {0.0, -0.0, 1e-300, -1e-17, 0.5 * std::numbers::ln2, 708.0, -708.5}) x.push_back(v);
  std::vector<double> out(x.size());
  affine_exp(x.data(), out.data(), x.size(), 1.0, 0.0, 1.0);
  for (std::size_t i = 0; i < x.size(); ++i) {
    CAPTURE(x[i]);
    const double want = std::exp(x[i]);
    if (want < 1e-300) CHECK(std::abs(out[i] - want) <= 1e-300 * 1e-14);
    else CHECK(ulps(out[i], want) <= 2);
  }
  const double edges[] = {-800.0, 800.0, NAN, 2.0, 3.0};
  double got[5];
  affine_exp(edges, got, 5, 1.0, 0.0, 1.0);
  CHECK(got[0] == 0.0);
  CHECK(got[1] == INFINITY);
  CHECK(std::isnan(got[2]));
  affine_exp(edges + 3, got, 2, -2.0, 1.0, 3.0);  // scale · e^(a·x + b), the tail past the lanes
  CHECK(ulps(got[0], 3.0 * std::exp(-3.0)) <= 2);
  CHECK(ulps(got[1], 3.0 * std::exp(-5.0)) <= 2);
}

TEST_CASE("ln and exp on one double give the bits of their four lanes") {
  // the ziggurat's rare steps take them one at a time: the same formula
  for (double v : uniforms(4096, 777)) {
    const double x = 1400.0 * v - 720.0;  // past both ends of exp's range too
    CHECK(std::bit_cast<std::uint64_t>(lane_math::exp_lanes(lanes::splat(x))[0]) ==
          std::bit_cast<std::uint64_t>(lane_math::exp_of(x)));
    CHECK(std::bit_cast<std::uint64_t>(lane_math::log_lanes(lanes::splat(v))[0]) ==
          std::bit_cast<std::uint64_t>(lane_math::log_of(v)));
  }
}

TEST_CASE("affine_exp gives each value the bits of exp on one double, whatever the length and start") {
  // the wide lanes where the CPU has them, the four lanes, the padded tail:
  // a value must not depend on which of them it fell into
  std::vector<double> x;
  for (double v : uniforms(64, 4242)) x.push_back(1500.0 * v - 760.0);  // past both ends of the range too
  x[5] = NAN;
  struct Case {
    double a, b, scale;
  };
  for (const Case c : {Case{1.0, 0.0, 1.0}, Case{-0.37, 1.25, 3.5}, Case{0.01, -2.0, 0.5}}) {
    for (std::size_t first : {0, 1, 3}) {
      for (std::size_t n = 0; n + first <= 21; ++n) {
        std::vector<double> out(n, -1.0);
        affine_exp(x.data() + first, out.data(), n, c.a, c.b, c.scale);
        for (std::size_t i = 0; i < n; ++i) {
          CAPTURE(c.a);
          CAPTURE(first);
          CAPTURE(n);
          CAPTURE(i);
          const double want = c.scale * lane_math::exp_of(c.a * x[first + i] + c.b);
          CHECK(std::bit_cast<std::uint64_t>(out[i]) == std::bit_cast<std::uint64_t>(want));
        }
      }
    }
  }
}

}  // namespace
}  // namespace morvik
