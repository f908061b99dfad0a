// The one-factor Hull-White operator: short rate r = x + α(t), x the grid
// coordinate (0 at the centre node), α fitting the base asset's discount
// curve; drift −κ·x, diffusion σ.
#pragma once

#include "core/fd/fd_settings.hpp"
#include "core/fd/operator.hpp"

namespace morvik::fd {

struct HullWhiteFd {
  FdSettings settings;
  double mean_reversion = 0.0;  // κ, per year
  double vol = 0.0;             // σ, per square-root year
};

class HullWhiteOperator final : public FdOperator {
 public:
  explicit HullWhiteOperator(const HullWhiteFd& params) : p_(params) {}

  Result<void, ModelError> explicit_rows(std::int64_t from_ms, std::int64_t to_ms, const Mesher& mesher,
                                         ExplicitRows& rows) const override;

  // The convexity part of α at curve time τ: σ²/(2κ²)·(1 − e^(−κτ))², and its
  // κ → 0 limit σ²·τ²/2 where the expression degenerates (κ = 0, or κ·τ so
  // small that 1 − e^(−κτ) rounds to 0).
  static double shift(double kappa, double sigma, double tau);

 private:
  const HullWhiteFd& p_;
};

}  // namespace morvik::fd
