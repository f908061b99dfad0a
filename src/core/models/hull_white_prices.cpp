/*
 * Closed-form prices under the one-factor Hull-White model: bonds at a factor level, options on
 * them, caplets and swaptions. Each option price comes down to one lognormal bond option, fed with
 * discount factors from today and a total standard deviation. A caplet is one such option
 * rescaled, while a swaption first solves for the factor level that puts its coupon bond at par
 * and then sums one option per payment.
 */
#include "core/models/hull_white_prices.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

#include "core/models/normal.hpp"

namespace morvik::models {

namespace {

// Σ c_i·exp(log_a_i − b_i·x) − 1: the coupon bond's price at factor level x,
// less par (it falls as x rises, every b_i being positive).
double excess(std::span<const double> c, const std::vector<double>& log_a, const std::vector<double>& b, double x) {
  double sum = 0.0;
  for (std::size_t i = 0; i < c.size(); ++i) sum += c[i] * std::exp(log_a[i] - b[i] * x);
  return sum - 1.0;
}

// x* with Σ c_i·exp(log_a_i − b_i·x*) = 1: bracketed by doubling, then
// Newton's steps kept inside the bracket (bisection where one would leave it).
Result<double> par_factor(std::span<const double> c, const std::vector<double>& log_a, const std::vector<double>& b) {
  const auto none = [] { return fail(Error("no factor level prices the swap at par")); };
  // Each end doubles until the excess changes sign. The last level tried is 512 in size, as the
  // next doubling, 1024, passes the bound and the search fails.
  double lo = -0.5, hi = 0.5;
  while (excess(c, log_a, b, lo) < 0.0) {
    lo *= 2.0;
    if (lo < -1e3) return none();
  }
  while (excess(c, log_a, b, hi) > 0.0) {
    hi *= 2.0;
    if (hi > 1e3) return none();
  }
  double x = 0.0;
  for (int it = 0; it < 200; ++it) {
    double sum = 0.0, slope = 0.0;
    for (std::size_t i = 0; i < c.size(); ++i) {
      const double term = c[i] * std::exp(log_a[i] - b[i] * x);
      sum += term;
      slope -= b[i] * term;
    }
    const double f = sum - 1.0;
    if (f == 0.0) return x;
    // The excess falls as x rises, so a positive value puts the root to the right of x and a
    // negative one to the left.
    if (f > 0.0) {
      lo = x;
    } else {
      hi = x;
    }
    double next = slope != 0.0 ? x - f / slope : 0.5 * (lo + hi);
    if (std::abs(next - x) <= 4e-16 * std::abs(x)) return next;
    // Written as a negation so that a NaN step also falls back to bisection.
    if (!(lo < next && next < hi)) next = 0.5 * (lo + hi);
    x = next;
  }
  return x;
}

}  // namespace

// At t = 0 the variance terms cancel and the log ratio is returned as it is. With κ = 0, t = 1 and
// maturity 2 they add σ²/2·(1 − 8 + 1)/3 = −σ².
double bond_log_scale_of_ratio(const HullWhite& model, double t, double maturity, double log_ratio) {
  return log_ratio + 0.5 * (model.integrated_variance(maturity - t) - model.integrated_variance(maturity) +
                            model.integrated_variance(t));
}

double bond_log_scale(const HullWhite& model, double t, double maturity, double p_t, double p_maturity) {
  return bond_log_scale_of_ratio(model, t, maturity, std::log(p_maturity / p_t));
}

double bond_at(const HullWhite& model, double t, double maturity, double p_t, double p_maturity, double x) {
  return std::exp(bond_log_scale(model, t, maturity, p_t, p_maturity) - model.b(maturity - t) * x);
}

// Standard deviation of the log bond price at expiry: the bond's sensitivity to the factor times
// the factor's own deviation, σ·√B₂(expiry).
double bond_option_vol(const HullWhite& model, double expiry, double maturity) {
  return model.vol() * model.b(maturity - expiry) * std::sqrt(hull_white_b(2.0 * model.mean_reversion(), expiry));
}

double bond_option(double p_expiry, double p_maturity, double strike, double sp, bool call) {
  // With no deviation left, as at zero volatility or expiry, the division by sp below would break
  // down; the price is then the discounted intrinsic value.
  if (sp == 0.0) {
    const double forward = p_maturity - strike * p_expiry;
    return call ? std::max(forward, 0.0) : std::max(-forward, 0.0);
  }
  const double h = std::log(p_maturity / (strike * p_expiry)) / sp + 0.5 * sp;
  if (call) return p_maturity * normal_cdf(h) - strike * p_expiry * normal_cdf(h - sp);
  return strike * p_expiry * normal_cdf(-h + sp) - p_maturity * normal_cdf(-h);
}

// A cap pays like a put on the bond from start to end, a floor like a call, hence the negated
// flag. For strike 0.04 and accrual 0.5 that is 1.02 options struck at 1/1.02, about 0.9804.
double caplet(const HullWhite& model, double start, double end, double accrual, double p_start, double p_end,
              double strike, bool cap) {
  const double scale = 1.0 + strike * accrual;
  return scale * bond_option(p_start, p_end, 1.0 / scale, bond_option_vol(model, start, end), !cap);
}

Result<double> swaption(const HullWhite& model, double expiry, double p_expiry, std::span<const double> times,
                        std::span<const double> coupons, std::span<const double> p_times, bool payer) {
  const std::size_t n = times.size();
  if (n == 0 || coupons.size() != n || p_times.size() != n) {
    return fail(Error("a swaption needs one coupon and one discount factor per payment time, and at least one"));
  }
  std::vector<double> log_a(n), b(n);
  for (std::size_t i = 0; i < n; ++i) {
    b[i] = model.b(times[i] - expiry);
    log_a[i] = bond_log_scale(model, expiry, times[i], p_expiry, p_times[i]);
  }
  MORVIK_TRY_ASSIGN(const double x, par_factor(coupons, log_a, b));
  // Each bond's option is struck at its price when the factor stands at x*:
  // the coupon bond's option is then the sum of theirs.
  const double root_b2 = std::sqrt(hull_white_b(2.0 * model.mean_reversion(), expiry));
  double value = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    // All the bonds fall together as x rises, so their options end in the money on the same side
    // of x*, and these strikes weighted by the coupons add up to par. A payer swaption takes puts,
    // a receiver calls.
    const double strike = std::exp(log_a[i] - b[i] * x);
    value += coupons[i] * bond_option(p_expiry, p_times[i], strike, model.vol() * b[i] * root_b2, !payer);
  }
  return value;
}

}  // namespace morvik::models
