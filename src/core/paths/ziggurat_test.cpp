#include "core/paths/ziggurat.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numbers>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/paths/lane_math.hpp"
#include "core/paths/pcg64.hpp"
#include "doctest.h"

namespace morvik {
namespace {

double exp1(double x) { return lane_math::exp_of(x); }
double ln1(double x) { return lane_math::log_of(x); }

// The algorithm written plainly, one output at a time from the generator:
// what the buffered four-lane draws must give bit for bit.
double reference_normal(Pcg64& g, const ZigguratTables& t) {
  for (;;) {
    const std::uint64_t b = g.next();
    const std::size_t j = b & 255;
    const double u = static_cast<double>(b >> 12) * 0x1p-52;
    const double sign = (b >> 8) & 1 ? -1.0 : 1.0;
    const double z = u * t.x[j];
    if (z < t.x[j + 1]) return sign * z;
    if (j == 0) {
      for (;;) {
        const double a = -ln1(open_uniform(g.next())) / t.r;
        const double c = -ln1(open_uniform(g.next()));
        if (2.0 * c >= a * a) return sign * (t.r + a);
      }
    }
    const double y = t.f[j] + static_cast<double>(g.next() >> 12) * 0x1p-52 * (t.f[j + 1] - t.f[j]);
    if (y < exp1(-0.5 * z * z)) return sign * z;
  }
}

TEST_CASE("the layers: the published r and v, equal areas, the same bits on every build") {
  const ZigguratTables& t = ziggurat_tables();
  CHECK(std::abs(t.r - 3.6541528853610088) < 1e-12);
  CHECK(std::abs(t.area - 0.00492867323399) < 1e-13);
  CHECK(t.x[1] == t.r);
  CHECK(t.x[kZigguratLayers] == 0.0);
  CHECK(std::abs(t.x[0] * t.f[1] - t.area) < 1e-18);
  for (std::size_t i = 1; i < kZigguratLayers; ++i) {
    CAPTURE(i);
    CHECK(t.x[i + 1] < t.x[i]);
    CHECK(std::abs(t.f[i] - std::exp(-0.5 * t.x[i] * t.x[i])) < 1e-15);
    // the top layer's area closes the recurrence (r is its root), to the
    // digits 255 steps of it leave
    const double closure = i + 1 < kZigguratLayers ? 1e-13 : 1e-11;
    CHECK(std::abs(t.x[i] * (t.f[i + 1] - t.f[i]) - t.area) < closure * t.area);
  }
  const ZigguratTables again = make_ziggurat_tables();
  CHECK(std::memcmp(&again, &t, sizeof t) == 0);
  // Pinned: a change in the core's exp or ln, or in the recurrence, moves
  // every seed's normals and must be seen.
  CHECK(std::bit_cast<std::uint64_t>(t.r) == 0x400d3bb48209ad34ULL);
  CHECK(std::bit_cast<std::uint64_t>(t.x[128]) == 0x3ff890c35f47f737ULL);
}

TEST_CASE("the four-lane draws are the plain algorithm's normals, however the calls cut the stream") {
  const ZigguratTables& t = ziggurat_tables();
  for (std::size_t piece : {1UL, 3UL, 4UL, 7UL, 37UL, 512UL, 2048UL, 5000UL}) {
    CAPTURE(piece);
    Pcg64 g(0x1234567890abcdefULL, 0x9e3779b97f4a7c15ULL * 2 + 1);
    Pcg64Draws draws(g, NormalMethod::ziggurat);
    std::vector<double> z(piece);
    for (int round = 0; round < 40; ++round) {
      REQUIRE(draws.normals(z));
      for (double v : z) REQUIRE(std::bit_cast<std::uint64_t>(v) == std::bit_cast<std::uint64_t>(reference_normal(g, t)));
      // uniforms between normals continue the stream where the normals stopped
      if (round % 8 == 3) {
        std::vector<double> u(5);
        REQUIRE(draws.uniforms(u));
        for (double v : u) CHECK(v == open_uniform(g.next()));
      }
    }
  }
}

// Φ(x), the standard normal distribution function.
double normal_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

TEST_CASE("sixteen million normals: moments, the tail past r, and the distribution function") {
  Pcg64Draws draws(Pcg64(2027, 55), NormalMethod::ziggurat);
  std::vector<double> z(std::size_t{1} << 20);
  const double r = ziggurat_tables().r;
  double n = 0, m1 = 0, m2 = 0, m3 = 0, m4 = 0, past_r = 0, past_4 = 0, excess = 0, excess2 = 0;
  // the empirical distribution on a grid of 0.005 over [−6, 6]
  constexpr double kStep = 0.005;
  std::vector<double> counts(2402, 0.0);
  for (int chunk = 0; chunk < 16; ++chunk) {
    REQUIRE(draws.normals(z));
    n += static_cast<double>(z.size());
    for (double x : z) {
      const double x2 = x * x;
      m1 += x, m2 += x2, m3 += x2 * x, m4 += x2 * x2;
      past_4 += std::abs(x) > 4.0;
      if (std::abs(x) > r) past_r += 1, excess += std::abs(x) - r, excess2 += (std::abs(x) - r) * (std::abs(x) - r);
      counts[static_cast<std::size_t>(std::clamp((x + 6.0) / kStep + 1.0, 0.0, 2401.0))] += 1;
    }
  }
  CHECK(std::abs(m1 / n) < 4.0 / std::sqrt(n));
  CHECK(std::abs(m2 / n - 1.0) < 4.0 * std::sqrt(2.0 / n));
  CHECK(std::abs(m3 / n) < 4.0 * std::sqrt(15.0 / n));
  CHECK(std::abs(m4 / n - 3.0) < 4.0 * std::sqrt(96.0 / n));
  // the tail's own sampler: about four thousand draws past r, a thousand past 4
  for (auto [count, edge] : {std::pair{past_r, r}, std::pair{past_4, 4.0}}) {
    CAPTURE(edge);
    const double want = 2.0 * n * normal_cdf(-edge);
    CHECK(std::abs(count - want) < 4.0 * std::sqrt(want));
  }
  // and their shape: E[X − r | X > r] = φ(r)/(1 − Φ(r)) − r (without the
  // tail's rejection it would be 1/r, seven standard errors off)
  const double mean_excess = excess / past_r;
  const double sd = std::sqrt(excess2 / past_r - mean_excess * mean_excess);
  const double want_excess = std::exp(-0.5 * r * r) / std::sqrt(2.0 * std::numbers::pi) / normal_cdf(-r) - r;
  CHECK(std::abs(mean_excess - want_excess) < 4.0 * sd / std::sqrt(past_r));
  // Kolmogorov-Smirnov's distance at the grid's points, against its 0.1% level
  double below = counts[0], distance = 0.0;
  for (std::size_t k = 1; k < counts.size() - 1; ++k) {
    below += counts[k];
    distance = std::max(distance, std::abs(below / n - normal_cdf(-6.0 + static_cast<double>(k) * kStep)));
  }
  CHECK(distance < 1.95 / std::sqrt(n));
}

}  // namespace
}  // namespace morvik
