/*
 * Turns quoted points into log-values, checks them once and works out one slope per interval, so
 * that a later look-up only has to find its interval and evaluate a line. from_points converts the
 * values and hands them to build, which does the validation. interval_of and interval_near need at
 * least two knots and a t between the first and the last; both log_value overloads test for that
 * before calling them.
 */
#include "core/market/asset_curve.hpp"

#include <algorithm>
#include <cmath>

#include "core/text.hpp"

namespace morvik {

Result<std::vector<double>> curve_log_values(std::string_view kind, const std::vector<double>& times,
                                             std::vector<double> values) {
  if (kind == "FORWARDS") {
    for (double& v : values) v = std::log(v);
  } else if (kind == "ZERO_RATES") {
    // Stops at the shorter of the two lists, so a length mismatch passes through here and is
    // refused by build. Times {0.5, 2.0} with rates {0.02, 0.03} give {0.01, 0.06}.
    for (std::size_t i = 0; i < values.size() && i < times.size(); ++i) values[i] = times[i] * values[i];
  } else {
    return fail(Error(fill("Unknown asset type {}", {kind})));
  }
  return values;
}

Result<AssetCurve> AssetCurve::from_points(std::string_view kind, bool is_base, std::vector<double> times,
                                           std::vector<double> values) {
  MORVIK_TRY_ASSIGN(auto log_values, curve_log_values(kind, times, std::move(values)));
  return build(is_base, std::move(times), std::move(log_values));
}

Result<AssetCurve> AssetCurve::build(bool is_base, std::vector<double> times,
                                                 std::vector<double> log_values) {
  AssetCurve curve;
  curve.is_base_ = is_base;
  // Must come before the front() calls below, which need non-empty vectors.
  if (times.empty() || times.size() != log_values.size()) {
    return fail(model_error::build("A curve needs at least one point and as many values as times"));
  }
  curve.first_time_ = times.front();
  curve.first_log_value_ = log_values.front();
  // Leaves times_ empty, so that log_value can answer only from the origin segment, up to
  // first_time_.
  if (times.size() == 1) return curve;

  for (std::size_t i = 1; i < times.size(); ++i) {
    // Written as a negated `>` so that a NaN on either side is refused.
    if (!(times[i] > times[i - 1])) {
      return fail(model_error::build("Values in the x axis need to be strictly monotonic rising"));
    }
  }
  curve.slopes_.resize(times.size() - 1);
  for (std::size_t i = 0; i + 1 < times.size(); ++i) {
    curve.slopes_[i] = (log_values[i + 1] - log_values[i]) / (times[i + 1] - times[i]);
  }
  // Moved last, because the slopes above are still computed from the arguments.
  curve.times_ = std::move(times);
  curve.log_values_ = std::move(log_values);
  return curve;
}

std::size_t AssetCurve::interval_of(double t) const {
  // The end knots are left out of the search, so that a t on either end still gets a real
  // interval. With knots 0, 1, 2, 5, 10, t = 10 stops at index 4 and gives 3, while t = 0.3 stops
  // at index 1 and gives 0.
  const std::size_t n = times_.size();
  // First knot after t among times[1 .. n-1]; the interval starts one before.
  const auto first_after = std::upper_bound(times_.begin() + 1, times_.end() - 1, t);
  return std::min(static_cast<std::size_t>(first_after - times_.begin()) - 1, n - 2);
}

std::size_t AssetCurve::interval_near(double t, std::size_t hint) const {
  const std::size_t last = times_.size() - 2;
  // A hint left over from a longer curve would index past the knots.
  if (hint > last) return interval_of(t);
  // The hinted interval or the next one answer a forward walk; anything
  // else falls back to the binary search.
  for (std::size_t i = hint; i <= last && i <= hint + 1; ++i) {
    const bool after_start = i == 0 || times_[i] <= t;
    const bool before_end = i == last || t < times_[i + 1];
    if (after_start && before_end) return i;
  }
  return interval_of(t);
}

Result<double> AssetCurve::average_rate(double t1, double t2) const {
  // Tested before the look-ups, so equal times report a division by zero even when they lie
  // outside the curve.
  if (t1 == t2) return fail(model_error::divide_by_zero());
  auto l1 = log_value(t1);
  MORVIK_TRY(l1);
  auto l2 = log_value(t2);
  MORVIK_TRY(l2);
  return (*l1 - *l2) / (t1 - t2);
}

}  // namespace morvik
