/*
 * Simulates the Hull-White factor x together with its integral over each step, and turns the
 * integral into a discount factor per path. prepare_step computes a block's constants for the
 * step, move applies them to two normals per path, and block_bond prices a zero-coupon bond from
 * the current x. The curve enters only through the deterministic alpha, whose running integral is
 * carried from step to step, so a block's steps must follow one another from time 0.
 */
#include "core/paths/hull_white_paths.hpp"

#include <algorithm>
#include <cmath>

#include "core/models/hull_white_prices.hpp"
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
    // A maturity of 0 is accepted here; whether a bond has already matured is judged in
    // block_bond, when it is priced.
    if (!std::isfinite(maturity) || maturity < 0.0) {
      return fail(Error(fill("the maturity of bond {} must be a finite year fraction, not {}",
                             {quote_debug(name), format_f64(maturity)})));
    }
  }
  if (antithetic && paths % 2) return fail(Error("antithetic sampling needs an even number of paths"));
  if (paths == 0) return fail(Error("paths must be a positive integer"));
  return std::unique_ptr<HullWhitePaths>(new HullWhitePaths(std::move(spec), paths, antithetic, threads));
}

// The 2 is the number of normals per path and step: one for x, one for the part of its integral
// that x does not explain.
HullWhitePaths::HullWhitePaths(HullWhiteSpec spec, std::size_t paths, bool antithetic, std::size_t threads)
    : BlockSource(paths, antithetic, 2, threads), spec_(std::move(spec)) {
  x_.assign(paths, 0.0);
  discount_.assign(paths, 1.0);
  bond_.assign(paths, 0.0);
  steps_.resize(block_count());
}

// Replacing the whole Step also takes alpha_integral back to 0, its value at time 0. discount_
// needs no reset, as move writes it without reading the old factors.
void HullWhitePaths::start() {
  std::fill(x_.begin(), x_.end(), 0.0);
  std::fill(steps_.begin(), steps_.end(), Step{});
}

Result<void> HullWhitePaths::prepare_step(std::size_t b, double from, double to) {
  const models::HullWhite& m = spec_.model;
  Step& s = steps_[b];
  const double dt = to - from;
  s.decay = std::exp(-m.mean_reversion() * dt);
  s.b = m.b(dt);
  s.sd_x = std::sqrt(std::max(m.factor_variance(dt), 0.0));
  s.sd_y = std::sqrt(std::max(m.integrated_variance(dt), 0.0));
  const double cov = m.convexity(dt);  // Cov(x(Δt), ∫x) from x = 0
  // A zero deviation, as with zero volatility, would divide by zero. With no mean reversion and σ
  // > 0 the correlation is √3/2 ≈ 0.866 at any step length, and rho_c is 0.5.
  s.rho = s.sd_x > 0.0 && s.sd_y > 0.0 ? cov / (s.sd_x * s.sd_y) : 0.0;
  // Rounding can push rho just past 1, and the square root of a negative number would be NaN.
  s.rho_c = std::sqrt(std::max(1.0 - s.rho * s.rho, 0.0));
  // ∫₀ᵗ α = −ln P(t) + Var(∫₀ᵗ x)/2: the mean discount then matches the curve.
  auto l = discount_log(spec_.discount[0], to, s.cursor.interval);
  MORVIK_TRY(l);
  const double alpha_integral = *l + 0.5 * m.integrated_variance(to);
  // The step's share is the difference of two integrals from 0, so the old one must be read before
  // it is replaced. With zero volatility and a flat 3% curve, the step from 1 to 2 gives 0.06 −
  // 0.03 = 0.03.
  s.alpha = alpha_integral - s.alpha_integral;
  s.alpha_integral = alpha_integral;
  return {};
}

void HullWhitePaths::move(std::size_t block, std::size_t first, std::size_t size, std::size_t mirror,
                          const double* z) {
  const Step& s = steps_[block];
  const double* z0 = z;
  const double* z1 = z + size;
  const double b = s.b, decay = s.decay, sd_x = s.sd_x, a = s.sd_y * s.rho, c = s.sd_y * s.rho_c;
  // one pass per set of paths: the drawn ones, then their mirror with the negated normals
  for (double sign : {1.0, -1.0}) {
    if (sign < 0.0 && mirror == 0) break;
    double* x = x_.data() + first + (sign < 0.0 ? mirror : 0);
    double* d = discount_.data() + first + (sign < 0.0 ? mirror : 0);
    for (std::size_t k = 0; k < size; ++k) {
      const double w0 = sign * z0[k], w1 = sign * z1[k];
      // The integral starts from x at the beginning of the step, so it must be computed before the
      // next line moves x. d holds the integral until affine_exp replaces it by exp(−d − alpha).
      d[k] = x[k] * b + (a * w0 + c * w1);  // ∫ₛᵗ x on the path
      x[k] = x[k] * decay + sd_x * w0;
    }
    affine_exp(d, d, size, -1.0, -s.alpha, 1.0);
  }
}

Result<VectorView> HullWhitePaths::step_discount(std::size_t) { return VectorView{discount_.data(), paths()}; }

Result<void> HullWhitePaths::block_bond(std::size_t block, double maturity) {
  const double t = time(block);
  // The negated test also refuses a NaN maturity; one equal to the current time is still priced.
  if (!(maturity >= t)) {
    return fail(Error(fill("bond maturity {} is before the current time {}", {format_f64(maturity), format_f64(t)})));
  }
  const models::HullWhite& m = spec_.model;
  const double tau = maturity - t;
  // Local cursors leave the block's own, which follows the step times, where it was.
  CurveCursor near;
  auto lt = discount_log(spec_.discount[0], t, near.interval);
  MORVIK_TRY(lt);
  CurveCursor far;
  // The difference *lt − *lm is ln(P(0,T)/P(0,t)); on a flat 3% curve with t = 2 and T = 5 it is
  // 0.06 − 0.15 = −0.09.
  auto lm = discount_log(spec_.discount[0], maturity, far.interval);
  MORVIK_TRY(lm);
  // P(t,T) = A(t,T)·exp(−B(T−t)x); the curve's values are −ln P(0,·)
  const double log_a = models::bond_log_scale_of_ratio(m, t, maturity, *lt - *lm);
  const double b = m.b(tau);
  const std::size_t first = block_first(block), size = block_size(block);
  affine_exp(x_.data() + first, bond_.data() + first, size, -b, log_a, 1.0);
  if (antithetic()) affine_exp(x_.data() + first + mirror(), bond_.data() + first + mirror(), size, -b, log_a, 1.0);
  return {};
}

Result<VectorView> HullWhitePaths::bond(double maturity) {
  MORVIK_TRY(each_block([&](std::size_t b, std::size_t) { return block_bond(b, maturity); }));
  return VectorView{bond_.data(), paths()};
}

// The factor's name is tried before the bonds, and the first bond of a given name wins. Bonds are
// priced anew at each request because they share bond_: asking for a second one overwrites the
// first.
Result<std::optional<VectorView>> HullWhitePaths::lookup(std::size_t b, std::string_view name) {
  if (spec_.factor_name && name == *spec_.factor_name) return std::optional<VectorView>(factor());
  for (const auto& [bond_name, maturity] : spec_.bonds) {
    if (bond_name == name) {
      MORVIK_TRY(block_bond(b, maturity));
      return std::optional<VectorView>(VectorView{bond_.data(), paths()});
    }
  }
  return std::optional<VectorView>();
}

}  // namespace morvik
