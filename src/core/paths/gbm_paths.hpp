// Correlated geometric Brownian motions, each centred on its forward curve:
// S_i(t) = F_i(t)·exp(X_i(t)), X_i(t) = ∫₀ᵗ σ_i dW_i − ½∫₀ᵗ σ_i², with
// piecewise-constant volatilities over common time knots (one knot: flat)
// and Brownian motions correlated by ρ. Each step draws the increments of X
// from their exact joint law (covariance ρ_ij ∫ σ_iσ_j over the step), so the
// paths are exact at whatever times the engine asks. Dividends and rates
// come in through the forward curves; the discount is deterministic, one
// factor a step from the discount curve.
#pragma once

#include <string>
#include <vector>

#include "core/market/asset_curve.hpp"
#include "core/market/dataset.hpp"
#include "core/paths/block_source.hpp"

namespace morvik {

struct GbmSpec {
  std::vector<std::string> names;
  std::vector<AssetCurve> forwards;  // ln F_i(t) = L_i(t), one per name
  std::vector<AssetCurve> discount;  // one curve: ln P(t) = −L(t)
  // The volatilities' pieces end at these times (increasing, positive);
  // after the last one its volatility goes on.
  std::vector<double> vol_times;
  std::vector<double> vols;         // one row of vol_times.size() per name
  std::vector<double> correlation;  // names² (row-major), positive definite, unit diagonal
};

class GbmPaths final : public BlockSource {
 public:
  // The spec checked: shapes, finite non-negative volatilities, a
  // correlation matrix that is symmetric with a unit diagonal and positive
  // definite.
  static Result<std::unique_ptr<GbmPaths>> make(GbmSpec spec, std::size_t paths, bool antithetic,
                                                std::size_t threads);

  // The simulated names.
  const std::vector<std::string>& names() const { return spec_.names; }

 private:
  GbmPaths(GbmSpec spec, std::size_t paths, bool antithetic, std::size_t threads);

  void start() override;
  Result<void> prepare_step(std::size_t b, double from, double to) override;
  void move(std::size_t b, std::size_t first, std::size_t size, std::size_t mirror, const double* z) override;
  Result<VectorView> step_discount(std::size_t b) override;
  Result<std::optional<VectorView>> lookup(std::size_t b, std::string_view name) override;

  // ∫ σ_i σ_j over [from, to].
  double covered(std::size_t i, std::size_t j, double from, double to) const;

  // What one block's step needs, kept per block: blocks valued apart stand
  // at different times.
  struct Step {
    std::vector<double> cov;    // the step's covariance of the X_i
    std::vector<double> chol;   // its lower Cholesky factor
    std::vector<double> drift;  // −½ Var of each X_i's step
    std::vector<bool> fresh;    // values_ row i of the block is of the current time
    double discount = 1.0;      // P(time)
    double factor = 1.0;        // P(time) / P(previous time)
    CurveCursor discount_cursor;
    std::vector<CurveCursor> forward_cursors;
  };

  GbmSpec spec_;
  std::size_t n_;
  std::vector<double> x_;       // n_ rows of paths(): X_i on every path
  std::vector<double> values_;  // n_ rows: S_i, made when first asked at a step
  std::vector<Step> steps_;     // per block
};

// The lower Cholesky factor of the n×n symmetric matrix `a`; pivots at or
// below `floor` times their diagonal make a zero column (a factor that does
// not move). False when a pivot is negative beyond that.
bool cholesky(const std::vector<double>& a, std::size_t n, std::vector<double>& lower, double floor);

}  // namespace morvik
