// The one-factor Hull-White operator: short rate r = x + α(t), x the grid
// coordinate (0 at the centre node), α fitting the base asset's discount
// curve; drift −κ·x, diffusion σ.
#pragma once

#include <string_view>

#include "core/fd/fd_settings.hpp"
#include "core/fd/operator.hpp"

namespace morvik::fd {

// Where a step takes the convexity part of the shift α: at its earlier end
// (the original step, first order in time), or averaged over the step in
// closed form (second order). HW key `SHIFT`: "START" (default) or "AVERAGE".
enum class ShiftRule { StepStart, StepAverage };

Result<ShiftRule> parse_shift_rule(std::string_view text);

struct HullWhiteFd {
  FdSettings settings;
  double mean_reversion = 0.0;  // κ, per year
  double vol = 0.0;             // σ, per square-root year
  ShiftRule shift_rule = ShiftRule::StepStart;
};

class HullWhiteOperator final : public FdOperator {
 public:
  explicit HullWhiteOperator(const HullWhiteFd& params) : p_(params) {}

  Result<void> explicit_rows(std::int64_t from_ms, std::int64_t to_ms, const Mesher& mesher,
                                         ExplicitRows& rows) const override;

  // The convexity part of α at curve time τ: σ²/(2κ²)·(1 − e^(−κτ))², and its
  // κ → 0 limit σ²·τ²/2 where the expression degenerates (κ = 0, or κ·τ so
  // small that 1 − e^(−κτ) rounds to 0).
  static double shift(double kappa, double sigma, double tau);

  // The same convexity term averaged over curve times [τ, τ + Δ]:
  // (1/Δ)∫ σ²/(2κ²)·(1 − e^(−κs))² ds, written so that it stays accurate
  // for small κ and reaches the limit σ²·(3τ² + 3τΔ + Δ²)/6 at κ = 0.
  static double average_shift(double kappa, double sigma, double tau, double delta);

 private:
  const HullWhiteFd& p_;
};

}  // namespace morvik::fd
