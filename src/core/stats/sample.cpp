#include "core/stats/sample.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>

namespace morvik::stats {

namespace {

// Independent partial sums, so that the loop vectorises without reordering
// what the language fixes (no fast-math); the parts are added up in a fixed
// order, so the result depends on the values alone.
constexpr std::size_t kParts = 8;

template <class F>
double sum_of(std::span<const double> x, F f) {
  std::array<double, kParts> part{};
  const std::size_t whole = x.size() / kParts * kParts;
  for (std::size_t i = 0; i < whole; i += kParts) {
    for (std::size_t k = 0; k < kParts; ++k) part[k] += f(x[i + k]);
  }
  for (std::size_t i = whole; i < x.size(); ++i) part[i - whole] += f(x[i]);
  double total = 0.0;
  for (const double p : part) total += p;
  return total;
}

// The two passes on the values times `scale` (a power of two: exact).
double scaled_error(std::span<const double> x, double scale) {
  const double count = static_cast<double>(x.size());
  const double mean = sum_of(x, [scale](double v) { return v * scale; }) / count;
  const double squares = sum_of(x, [mean, scale](double v) {
    const double d = v * scale - mean;
    return d * d;
  });
  return std::sqrt(squares / (count - 1.0)) / std::sqrt(count);
}

}  // namespace

double standard_error_of_mean(std::span<const double> x) {
  if (x.size() < 2) return std::numeric_limits<double>::infinity();
  const double error = scaled_error(x, 1.0);
  if (std::isfinite(error) && error >= 0x1p-450) return error;
  // Finite values near the top of the range overflow the sum or the squares
  // although their spread may be finite (two equal values of 1e308 have
  // none), and near the bottom the squares underflow to nothing: then once
  // more on the values brought below 1 by a power of two. Between the two
  // the squares are normal numbers and the first result stands.
  double top = 0.0;
  for (const double v : x) {
    if (!std::isfinite(v)) return error;
    top = std::max(top, std::fabs(v));
  }
  if (top == 0.0 || (top >= 0x1p-400 && top <= 0x1p450)) return error;
  int exponent = 0;
  std::frexp(top, &exponent);
  return std::ldexp(scaled_error(x, std::ldexp(1.0, -exponent)), exponent);
}

}  // namespace morvik::stats
