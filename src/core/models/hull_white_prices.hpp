// Closed-form prices under the Hull-White model (hull_white.hpp): options on
// zero-coupon bonds, caplets as puts on bonds, and European swaptions as sums
// of bond options (Jamshidian's decomposition). The discount factors come
// from the caller's curve, so the prices know nothing of its interpolation;
// the package's HullWhiteAnalytic and its calibration read these.
#pragma once

#include <span>

#include "core/error.hpp"
#include "core/models/hull_white.hpp"

namespace morvik::models {

// ln A(t, T), with P(t, T) = A(t, T)·e^(−B(T − t)·x) when the factor
// stands at x at t: ln(P(0, T)/P(0, t)) + (V(T − t) − V(T) + V(t))/2, V the
// integrated variance.
double bond_log_scale(const HullWhite& model, double t, double maturity, double p_t, double p_maturity);
// The same from ln(P(0, T)/P(0, t)), for callers that hold the curve's logarithms.
double bond_log_scale_of_ratio(const HullWhite& model, double t, double maturity, double log_ratio);

// P(t, T) when the factor stands at x at time t.
double bond_at(const HullWhite& model, double t, double maturity, double p_t, double p_maturity, double x);

// σ_p = σ·B(T − t)·√B₂(t), B₂ taken at 2κ: the standard deviation of
// ln P(t, T), the bond maturing at T seen at the option's expiry t.
double bond_option_vol(const HullWhite& model, double expiry, double maturity);

// The option at expiry to buy (call) or sell (put) the bond paying 1 at
// maturity for `strike`, from the discount factors to both dates and σ_p;
// the discounted intrinsic value when σ_p is 0.
double bond_option(double p_expiry, double p_maturity, double strike, double sp, bool call);

// A caplet (floorlet, !cap) on the simple rate over [start, end] with
// accrual τ, paid at end, notional 1: (1 + K·τ) puts (calls) on the bond
// struck at 1/(1 + K·τ).
double caplet(const HullWhite& model, double start, double end, double accrual, double p_start, double p_end,
              double strike, bool cap);

// The European payer (receiver) swaption exercised at `expiry` into the
// coupon bond paying coupons[i] at times[i] (the fixed leg with the notional
// added to the last coupon), given P(0, expiry) and P(0, times[i]). The
// times must increase and follow the expiry; fails when no level of the
// factor prices the coupon bond at par.
Result<double> swaption(const HullWhite& model, double expiry, double p_expiry, std::span<const double> times,
                        std::span<const double> coupons, std::span<const double> p_times, bool payer);

}  // namespace morvik::models
