// The one-factor Hull-White model: short rate r = x + α(t), with the factor
// dx = −κ·x dt + σ dW, x(0) = 0, and α fitting the discount curve. Every
// formula of the model in closed form lives here once, each accurate for
// small κ·t (where the textbook forms cancel to nothing): the grid's
// operator, the package's simulators and closed forms read these.
#pragma once

namespace morvik::models {

// B(τ) = (1 − e^(−κτ))/κ: a bond's sensitivity to x over τ years, and the
// mean of ∫₀^τ e^(−κs) ds. Its κ → 0 limit is τ. The one small-κ rule of
// the model: below |κτ| = 1e-8 the series τ·(1 − κτ/2) (the next term,
// (κτ)²/6, is under the last bit there); above it −expm1(−κτ)/κ, which has
// no cancellation.
double hull_white_b(double kappa, double tau);

// Var ∫₀ᵗ x(s) ds = σ²/κ²·(t − 2B(t) + B₂(t)), B₂ taken at 2κ: σ²t³/3 at κ = 0.
double hull_white_integrated_variance(double kappa, double sigma, double t);

class HullWhite {
 public:
  HullWhite(double mean_reversion, double vol) : kappa_(mean_reversion), sigma_(vol) {}

  double mean_reversion() const { return kappa_; }  // κ, per year
  double vol() const { return sigma_; }             // σ, per square-root year

  double b(double tau) const { return hull_white_b(kappa_, tau); }

  // Var x(t) = σ²·(1 − e^(−2κt))/(2κ) = σ²·B₂(t).
  double factor_variance(double t) const { return sigma_ * sigma_ * hull_white_b(kappa_ + kappa_, t); }

  double integrated_variance(double t) const { return hull_white_integrated_variance(kappa_, sigma_, t); }

  // σ²/2·B(τ)²: the convexity part of α at curve time τ (α = that plus the
  // curve's instantaneous forward rate), which is also Cov(x(τ), ∫₀^τ x)
  // and half the rate of growth of the integrated variance.
  double convexity(double tau) const {
    const double b = hull_white_b(kappa_, tau);
    return 0.5 * sigma_ * sigma_ * b * b;
  }

  // The convexity averaged over curve times [τ, τ + Δ] in closed form:
  // (1/Δ)∫ σ²/2·B(s)² ds, σ²·(3τ² + 3τΔ + Δ²)/6 at κ = 0.
  double average_convexity(double tau, double delta) const;

 private:
  double kappa_;
  double sigma_;
};

}  // namespace morvik::models
