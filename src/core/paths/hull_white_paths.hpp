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
  Result<void> prepare_step(std::size_t b, double from, double to) override;
  void move(std::size_t b, std::size_t first, std::size_t size, std::size_t mirror, const double* z) override;
  Result<VectorView> step_discount(std::size_t b) override;
  Result<std::optional<VectorView>> lookup(std::size_t b, std::string_view name) override;

  // Block b's part of bond_ for the maturity, at the block's time.
  Result<void> block_bond(std::size_t b, double maturity);

  // One block's step constants (blocks valued apart stand at different times).
  struct Step {
    double alpha_integral = 0.0;  // ∫₀ᵗ α at the block's time
    double decay = 1.0, b = 0.0, sd_x = 0.0, sd_y = 0.0, rho = 0.0, rho_c = 1.0, alpha = 0.0;
    CurveCursor cursor;
  };

  HullWhiteSpec spec_;
  std::vector<double> x_;         // the factor on every path
  std::vector<double> discount_;  // the step's discount factor on every path
  std::vector<double> bond_;      // the last bond asked
  std::vector<Step> steps_;       // per block
};

}  // namespace morvik
