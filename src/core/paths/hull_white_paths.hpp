// Exact Hull-White paths: r = x + α(t), dx = −κx dt + σ dW, x(0) = 0. Each
// step draws the pair (x(t), ∫ₛᵗ x) from its exact joint normal law, and α
// is integrated in closed form (∫₀ᵗ α = −ln P(t) + ½ Var ∫₀ᵗ x) so that the
// mean discount reproduces the curve at any step sizes. The step's discount
// is per path; a name may answer the factor x, and named zero-coupon bonds
// their price P(t, T) on every path (exact under the model).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/market/asset_curve.hpp"
#include "core/market/dataset.hpp"
#include "core/models/hull_white.hpp"
#include "core/paths/block_source.hpp"

namespace morvik {

struct HullWhiteSpec {
  models::HullWhite model{0.0, 0.0};
  std::vector<AssetCurve> discount;        // one curve: ln P(t) = −L(t)
  std::optional<std::string> factor_name;  // the name answering x
  std::vector<std::pair<std::string, double>> bonds;  // name, maturity (year fraction)
};

class HullWhitePaths final : public BlockSource {
 public:
  static Result<std::unique_ptr<HullWhitePaths>> make(HullWhiteSpec spec, std::size_t paths, bool antithetic,
                                                      std::size_t threads);

  const models::HullWhite& model() const { return spec_.model; }
  // x on every path at the current time.
  VectorView factor() const { return {x_.data(), paths()}; }
  // P(t, T) on every path at the current time t, for T ≥ t: a view of a
  // buffer that the next bond or step overwrites.
  Result<VectorView> bond(double maturity);

 private:
  HullWhitePaths(HullWhiteSpec spec, std::size_t paths, bool antithetic, std::size_t threads);

  void start() override;
  Result<void> prepare_step(double from, double to) override;
  void move(std::size_t first, std::size_t size, std::size_t mirror, const double* z) override;
  Result<VectorView> step_discount() override;
  Result<std::optional<VectorView>> lookup(std::string_view name) override;

  Result<double> curve_log(double t);

  HullWhiteSpec spec_;
  std::vector<double> x_;         // the factor on every path
  std::vector<double> discount_;  // the step's discount factor on every path
  std::vector<double> bond_;      // the last bond asked
  double alpha_integral_ = 0.0;   // ∫₀ᵗ α at the current time
  // the step's constants
  double decay_ = 1.0, b_ = 0.0, sd_x_ = 0.0, sd_y_ = 0.0, rho_ = 0.0, rho_c_ = 1.0, step_alpha_ = 0.0;
  CurveCursor cursor_;
};

}  // namespace morvik
