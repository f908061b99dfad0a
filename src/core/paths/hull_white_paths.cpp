#include "core/paths/hull_white_paths.hpp"

#include <algorithm>
#include <cmath>

#include "core/paths/normals.hpp"
#include "core/text.hpp"

namespace morvik {

Result<std::unique_ptr<HullWhitePaths>> HullWhitePaths::make(HullWhiteSpec spec, std::size_t paths, bool antithetic,
                                                             std::size_t threads) {
  if (!std::isfinite(spec.model.mean_reversion())) return fail(Error("mean_reversion must be finite"));
  if (!std::isfinite(spec.model.vol()) || spec.model.vol() < 0.0) {
    return fail(Error("vol must be finite and not negative"));
  }
  if (spec.discount.size() != 1) return fail(Error("one discount curve is needed"));
  for (const auto& [name, maturity] : spec.bonds) {
    if (!std::isfinite(maturity) || maturity < 0.0) {
      return fail(Error(fill("the maturity of bond {} must be a finite year fraction, not {}",
                             {quote_debug(name), format_f64(maturity)})));
    }
  }
  if (antithetic && paths % 2) return fail(Error("antithetic sampling needs an even number of paths"));
  if (paths == 0) return fail(Error("paths must be a positive integer"));
  return std::unique_ptr<HullWhitePaths>(new HullWhitePaths(std::move(spec), paths, antithetic, threads));
}

HullWhitePaths::HullWhitePaths(HullWhiteSpec spec, std::size_t paths, bool antithetic, std::size_t threads)
    : BlockSource(paths, antithetic, 2, threads), spec_(std::move(spec)) {
  x_.assign(paths, 0.0);
  discount_.assign(paths, 1.0);
  bond_.assign(paths, 0.0);
}

void HullWhitePaths::start() {
  std::fill(x_.begin(), x_.end(), 0.0);
  alpha_integral_ = 0.0;
  cursor_ = {};
}

Result<double> HullWhitePaths::curve_log(double t) {
  auto l = spec_.discount[0].log_value(t, cursor_.interval);
  MORVIK_TRY(l, model_error::value_failed("discount curve", t));
  return *l;
}

Result<void> HullWhitePaths::prepare_step(double from, double to) {
  const models::HullWhite& m = spec_.model;
  const double dt = to - from;
  decay_ = std::exp(-m.mean_reversion() * dt);
  b_ = m.b(dt);
  sd_x_ = std::sqrt(std::max(m.factor_variance(dt), 0.0));
  sd_y_ = std::sqrt(std::max(m.integrated_variance(dt), 0.0));
  const double cov = m.convexity(dt);  // Cov(x(Δt), ∫x) from x = 0
  rho_ = sd_x_ > 0.0 && sd_y_ > 0.0 ? cov / (sd_x_ * sd_y_) : 0.0;
  rho_c_ = std::sqrt(std::max(1.0 - rho_ * rho_, 0.0));
  // ∫₀ᵗ α = −ln P(t) + Var(∫₀ᵗ x)/2: the mean discount then matches the curve.
  auto l = curve_log(to);
  MORVIK_TRY(l);
  const double alpha_integral = *l + 0.5 * m.integrated_variance(to);
  step_alpha_ = alpha_integral - alpha_integral_;
  alpha_integral_ = alpha_integral;
  return {};
}

void HullWhitePaths::move(std::size_t first, std::size_t size, std::size_t mirror, const double* z) {
  const double* z0 = z;
  const double* z1 = z + size;
  const double b = b_, decay = decay_, sd_x = sd_x_, a = sd_y_ * rho_, c = sd_y_ * rho_c_;
  // one pass per set of paths: the drawn ones, then their mirror with the negated normals
  for (double sign : {1.0, -1.0}) {
    if (sign < 0.0 && mirror == 0) break;
    double* x = x_.data() + first + (sign < 0.0 ? mirror : 0);
    double* d = discount_.data() + first + (sign < 0.0 ? mirror : 0);
    for (std::size_t k = 0; k < size; ++k) {
      const double w0 = sign * z0[k], w1 = sign * z1[k];
      d[k] = x[k] * b + (a * w0 + c * w1);  // ∫ₛᵗ x on the path
      x[k] = x[k] * decay + sd_x * w0;
    }
    affine_exp(d, d, size, -1.0, -step_alpha_, 1.0);
  }
}

Result<VectorView> HullWhitePaths::step_discount() { return VectorView{discount_.data(), paths()}; }

Result<VectorView> HullWhitePaths::bond(double maturity) {
  const double t = time();
  if (!(maturity >= t)) {
    return fail(Error(fill("bond maturity {} is before the current time {}", {format_f64(maturity), format_f64(t)})));
  }
  const models::HullWhite& m = spec_.model;
  const double tau = maturity - t;
  auto lt = curve_log(t);
  MORVIK_TRY(lt);
  CurveCursor far;
  auto lm = spec_.discount[0].log_value(maturity, far.interval);
  MORVIK_TRY(lm, model_error::value_failed("discount curve", maturity));
  // P(0,T)/P(0,t)·exp(−B(T−t)x + (V(T−t) − V(T) + V(t))/2)
  const double log_a =
      (*lt - *lm) + 0.5 * (m.integrated_variance(tau) - m.integrated_variance(maturity) + m.integrated_variance(t));
  const double b = m.b(tau);
  each_block([&](std::size_t first, std::size_t size) {
    affine_exp(x_.data() + first, bond_.data() + first, size, -b, log_a, 1.0);
  });
  return VectorView{bond_.data(), paths()};
}

Result<std::optional<VectorView>> HullWhitePaths::lookup(std::string_view name) {
  if (spec_.factor_name && name == *spec_.factor_name) return std::optional<VectorView>(factor());
  for (const auto& [bond_name, maturity] : spec_.bonds) {
    if (bond_name == name) {
      auto price = bond(maturity);
      MORVIK_TRY(price);
      return std::optional<VectorView>(*price);
    }
  }
  return std::optional<VectorView>();
}

}  // namespace morvik
