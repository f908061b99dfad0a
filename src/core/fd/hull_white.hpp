// One-factor Hull-White short rate r = x + α(t) on the grid: x is the grid
// coordinate (0 at the centre node), α fits the base asset's discount curve.
#pragma once

#include "core/fd/fd_model.hpp"
#include "core/fd/fd_settings.hpp"

namespace morvik::fd {

struct HullWhiteFd {
  FdSettings settings;
  double mean_reversion = 0.0;  // κ, per year
  double vol = 0.0;             // σ, per square-root year
};

class HullWhiteModel final : public FdModel {
 public:
  explicit HullWhiteModel(const HullWhiteFd& params) : p_(params) {}

  Result<double> grid_offset() const override { return 0.0; }
  Result<void> explicit_rows(std::int64_t from_ms, std::int64_t to_ms, const GridView& grid,
                                         ExplicitRows& rows) const override;
  Result<ValueVector> asset_value(std::string_view name, std::int64_t t_ms, double quantity,
                                              const GridView& grid) const override;

  // The convexity part of α at curve time τ: σ²/(2κ²)·(1 − e^(−κτ))², and its
  // κ → 0 limit σ²·τ²/2 where the expression degenerates (κ = 0, or κ·τ so
  // small that 1 − e^(−κτ) rounds to 0).
  static double shift(double kappa, double sigma, double tau);

 private:
  const HullWhiteFd& p_;
};

}  // namespace morvik::fd
