#include "core/stats/sample.hpp"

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

}  // namespace

double standard_error_of_mean(std::span<const double> x) {
  const std::size_t n = x.size();
  if (n < 2) return std::numeric_limits<double>::infinity();
  const double count = static_cast<double>(n);
  const double mean = sum_of(x, [](double v) { return v; }) / count;
  const double squares = sum_of(x, [mean](double v) {
    const double d = v - mean;
    return d * d;
  });
  return std::sqrt(squares / (count - 1.0)) / std::sqrt(count);
}

}  // namespace morvik::stats
