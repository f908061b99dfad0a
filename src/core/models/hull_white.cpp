#include "core/models/hull_white.hpp"

#include <cmath>

namespace morvik::models {

namespace {

// q1(z) = (z − (1 − e^(−z)))/z² and q2(z) = (z − 2(1 − e^(−z)) + (1 − e^(−2z))/2)/z³:
// with z = κΔ, the step averages of h(v)/κ and h(v)²/κ² (h = 1 − e^(−κv)),
// over Δ and Δ². σ²Δ³·q2(κΔ) is also the integrated variance over Δ.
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

double hull_white_b(double kappa, double tau) {
  const double kt = kappa * tau;
  return std::abs(kt) < 1e-8 ? tau * (1.0 - 0.5 * kt) : -std::expm1(-kt) / kappa;
}

double hull_white_integrated_variance(double kappa, double sigma, double t) {
  return sigma * sigma * (t * t * t) * q2(kappa * t);
}

double HullWhite::average_convexity(double tau, double delta) const {
  // With B(s) for s = τ + v: B(s) = b + e·h(v)/κ, where b = B(τ) and
  // e = e^(−κτ); the average of B² then has three terms.
  const double kt = kappa_ * tau;
  const double b = hull_white_b(kappa_, tau);
  const double e = std::exp(-kt);
  const double z = kappa_ * delta;
  const double mean = b * b + 2.0 * b * e * delta * q1(z) + e * e * delta * delta * q2(z);
  return 0.5 * sigma_ * sigma_ * mean;
}

}  // namespace morvik::models
