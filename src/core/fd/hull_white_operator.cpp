#include "core/fd/hull_white_operator.hpp"

#include <cmath>

#include "core/text.hpp"

namespace morvik::fd {

Result<ShiftRule> parse_shift_rule(std::string_view text) {
  if (text == "START") return ShiftRule::StepStart;
  if (text == "AVERAGE") return ShiftRule::StepAverage;
  return fail(Error(
      fill("Invalid value '{}' for key 'SHIFT': choose 'START' (the shift at each step's earlier end) or "
           "'AVERAGE' (the shift averaged over each step)",
           {text})));
}

namespace {

// q1(z) = (z − (1 − e^(−z)))/z² and q2(z) = (z − 2(1 − e^(−z)) + (1 − e^(−2z))/2)/z³:
// the step averages of h(v)/κ and h(v)²/κ² (h = 1 − e^(−κv)), over Δ and Δ².
// Near z = 0 both cancel badly, so their Taylor series are summed there.
double q1(double z) {
  if (std::abs(z) < 0.5) {
    // Σ_{n≥2} (−z)^(n−2)/n!
    double term = 0.5;
    double sum = 0.0;
    for (int n = 2; n < 22; ++n) {
      sum += term;
      term *= -z / (n + 1);
    }
    return sum;
  }
  return (z + std::expm1(-z)) / (z * z);
}

double q2(double z) {
  if (std::abs(z) < 0.5) {
    // Σ_{n≥3} (−1)^(n+1)·(2^(n−1) − 2)/n!·z^(n−3)
    double power = 1.0;      // z^(n−3)
    double factorial = 6.0;  // n!
    double two = 4.0;        // 2^(n−1)
    double sum = 0.0;
    for (int n = 3; n < 24; ++n) {
      const double sign = (n % 2 == 1) ? 1.0 : -1.0;
      sum += sign * (two - 2.0) / factorial * power;
      power *= z;
      factorial *= n + 1;
      two *= 2.0;
    }
    return sum;
  }
  return (z + 2.0 * std::expm1(-z) - 0.5 * std::expm1(-2.0 * z)) / (z * z * z);
}

}  // namespace

double HullWhiteOperator::shift(double kappa, double sigma, double tau) {
  const double sigma2 = sigma * sigma;
  const double denominator = (kappa + kappa) * kappa;
  const double g = 1.0 - std::exp(-kappa * tau);
  if (denominator == 0.0 || (g == 0.0 && tau != 0.0)) return sigma2 * tau * tau / 2.0;
  const double s = sigma2 / denominator * g * g;
  if (!std::isfinite(s) && std::isfinite(sigma2) && std::isfinite(tau)) return sigma2 * tau * tau / 2.0;
  return s;
}

double HullWhiteOperator::average_shift(double kappa, double sigma, double tau, double delta) {
  // With g(s) = 1 − e^(−κs) and s = τ + v: g(s)/κ = b + e·h(v)/κ, where
  // b = g(τ)/κ and e = e^(−κτ); the average of (g/κ)² then has three terms.
  const double kt = kappa * tau;
  const double b = std::abs(kt) < 1e-8 ? tau * (1.0 - 0.5 * kt) : -std::expm1(-kt) / kappa;
  const double e = std::exp(-kt);
  const double z = kappa * delta;
  const double mean = b * b + 2.0 * b * e * delta * q1(z) + e * e * delta * delta * q2(z);
  return 0.5 * sigma * sigma * mean;
}

Result<void> HullWhiteOperator::explicit_rows(std::int64_t from_ms, std::int64_t to_ms,
                                                          const Mesher& mesher, ExplicitRows& rows) const {
  auto span = step_span(p_.settings, from_ms, to_ms);
  MORVIK_TRY(span);
  const double delta = span->delta;

  const double kappa = p_.mean_reversion;
  const double sigma = p_.vol;
  const double convexity = p_.shift_rule == ShiftRule::StepAverage
                               ? average_shift(kappa, sigma, span->tau_a, delta)
                               : shift(kappa, sigma, span->tau_a);
  const double alpha = convexity + span->phi;
  const double dx = mesher.dx();
  const double drift = kappa * (0.25 * delta);
  const double v = sigma * sigma * (0.25 * delta) / (dx * dx);
  const double half = delta * 0.5;
  const double centre = 2.0 * v - 1.0;

  const double* x = mesher.nodes().data();
  const std::size_t n = rows.n;
  double* lower = rows.lower;
  double* diag = rows.diag;
  double* upper = rows.upper;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const double b = x[i] * drift / dx;
    const double r = x[i] + alpha;
    lower[i] = b - v;
    diag[i] = r * half + centre;
    upper[i] = -v - b;
  }
  // Edges: no diffusion, a one-sided first difference towards the inner node.
  const double b0 = x[0] * drift / dx;
  diag[0] = (x[0] + alpha) * (delta / 2.0) + (2.0 * b0 - 1.0);
  upper[0] = -2.0 * b0;
  const double bl = x[n - 1] * drift / dx;
  lower[n - 1] = 2.0 * bl;
  diag[n - 1] = (delta / 2.0) * (x[n - 1] + alpha) + (-1.0 - 2.0 * bl);
  return {};
}

}  // namespace morvik::fd
