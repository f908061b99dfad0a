// One asset's curve: the log-value function L(t) over year fractions t.
//
// For forwards L is the logarithm of the forward, for zero rates the
// integrated rate (time x rate), so both are interpolated linearly in L: an
// origin segment through (0, 0) up to the first point, linear pieces between
// the knots, and no extrapolation beyond them.
#pragma once

#include <cstddef>
#include <vector>

#include "core/error.hpp"

namespace morvik {

// The curve rule: the log-values of a curve's points. "FORWARDS" values are
// forwards F (L = ln F), "ZERO_RATES" values are zero rates r (L = t·r);
// "Unknown asset type {kind}" for any other kind.
Result<std::vector<double>> curve_log_values(std::string_view kind, const std::vector<double>& times,
                                             std::vector<double> values);

class AssetCurve {
 public:
  // curve_log_values, then build.
  static Result<AssetCurve> from_points(std::string_view kind, bool is_base, std::vector<double> times,
                                        std::vector<double> values);
  // Builds the curve from times and log-values of equal, non-zero length.
  // Two or more points must have strictly increasing times (a NaN time fails
  // the test too); a single point is kept without an interpolant.
  static Result<AssetCurve> build(bool is_base, std::vector<double> times,
                                              std::vector<double> log_values);

  bool is_base() const { return is_base_; }
  double first_time() const { return first_time_; }
  double first_log_value() const { return first_log_value_; }
  // Number of knots of the interpolant: 0 for a single-point curve.
  std::size_t knot_count() const { return times_.size(); }

  // L(t), or OutOfRange carrying t.
  Result<double> log_value(double t) const {
    if (first_time_ > 0.0 && t <= first_time_) return (t * first_log_value_) / first_time_;
    if (!times_.empty() && times_.front() <= t && t <= times_.back()) return interpolate(t, interval_of(t));
    return fail(model_error::out_of_range(t));
  }

  // L(t) for a walk whose times mostly move forwards: `hint` remembers the
  // interval of the previous look-up, so a monotone walk costs amortised O(1)
  // per look-up instead of a binary search. Same result as log_value.
  Result<double> log_value(double t, std::size_t& hint) const {
    if (first_time_ > 0.0 && t <= first_time_) return (t * first_log_value_) / first_time_;
    if (!times_.empty() && times_.front() <= t && t <= times_.back()) {
      // The hinted interval answers most steps of a walk without a call.
      const bool inside = hint + 1 < times_.size() && times_[hint] <= t && t < times_[hint + 1];
      if (!inside) hint = interval_near(t, hint);
      return interpolate(t, hint);
    }
    return fail(model_error::out_of_range(t));
  }

  // Average rate between t1 and t2: (L(t1) - L(t2)) / (t1 - t2).
  Result<double> average_rate(double t1, double t2) const;

 private:
  AssetCurve() = default;

  // The interval index i of a t inside [times[0], times[n-1]]: 0 at or before
  // the first knot, n-2 at or after the last, else times[i] <= t < times[i+1].
  std::size_t interval_of(double t) const;
  std::size_t interval_near(double t, std::size_t hint) const;

  // (t - x_i) * ((y_{i+1} - y_i) / (x_{i+1} - x_i)) + y_i; the slope is
  // computed once at build time with exactly that grouping.
  double interpolate(double t, std::size_t i) const { return (t - times_[i]) * slopes_[i] + log_values_[i]; }

  bool is_base_ = false;
  double first_time_ = 0.0;
  double first_log_value_ = 0.0;
  std::vector<double> times_;       // empty for a single-point curve
  std::vector<double> log_values_;  // same length as times_
  std::vector<double> slopes_;      // one per interval
};

}  // namespace morvik
