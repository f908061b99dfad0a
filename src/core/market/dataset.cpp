/*
 * Answers forward, discount and rate queries by picking a curve and then exponentiating or
 * averaging its log-values. The base curve is found once at construction, and its absence becomes
 * an error only when a discount query needs it. The cursor overloads return the same values as the
 * plain ones but keep their place between calls.
 */
#include "core/market/dataset.hpp"

#include <cmath>

namespace morvik {

Dataset::Dataset(std::string base, AssetMap assets) : base_(std::move(base)), assets_(std::move(assets)) {
  // Runs after assets_ has taken over the map, since the pointer refers to an element inside it.
  base_curve_ = find(base_);
}

const AssetCurve* Dataset::find(std::string_view name) const {
  auto it = assets_.find(name);
  return it == assets_.end() ? nullptr : &it->second;
}

Result<double> Dataset::forward_value(std::string_view name, double t) const {
  const AssetCurve* curve = find(name);
  if (curve == nullptr) return fail(model_error::asset_not_found(std::string(name)));
  // The curve is not consulted, so the base asset gives 1.0 even at times its curve does not
  // cover.
  if (curve->is_base()) return 1.0;
  auto l = curve->log_value(t);
  MORVIK_TRY(l);
  return std::exp(*l);
}

Result<double> Dataset::forward_value(std::string_view name, double t, ForwardCursor& cursor) const {
  // Only the name is compared, so a cursor must stay with one Dataset: in another, an equal name
  // would keep the old curve pointer.
  if (cursor.curve == nullptr || name != cursor.name) {
    const AssetCurve* curve = find(name);
    if (curve == nullptr) return fail(model_error::asset_not_found(std::string(name)));
    // The cursor changes only once the name is found; a failed look-up leaves it as it was. The
    // interval restarts at 0 because the old one belongs to another curve.
    cursor.name.assign(name);
    cursor.curve = curve;
    cursor.position = CurveCursor{};
  }
  if (cursor.curve->is_base()) return 1.0;
  auto l = cursor.curve->log_value(t, cursor.position.interval);
  MORVIK_TRY(l);
  return std::exp(*l);
}

template <class LogValue>
Result<double> Dataset::discount_factor_with(double t, LogValue&& log_value) const {
  if (base_curve_ == nullptr) return fail(model_error::asset_not_found(base_));
  auto l = log_value(*base_curve_);
  MORVIK_TRY(l, model_error::value_failed("discount factor", t));
  // With a zero rate of 0.03 at t = 2 the log-value is 0.06 and the factor exp(-0.06).
  return std::exp(-*l);
}

Result<double> Dataset::discount_factor(double t) const {
  return discount_factor_with(t, [t](const AssetCurve& c) { return c.log_value(t); });
}

Result<double> Dataset::discount_factor(double t, CurveCursor& cursor) const {
  return discount_factor_with(t, [t, &cursor](const AssetCurve& c) { return c.log_value(t, cursor.interval); });
}

Result<double> Dataset::asset_rate(std::string_view name, double t1, double t2) const {
  const AssetCurve* curve = find(name);
  if (curve == nullptr) return fail(model_error::asset_not_found(name));
  auto r = curve->average_rate(t1, t2);
  MORVIK_TRY(r, model_error::rate_failed(name, t1, t2));
  return *r;
}

Result<double> Dataset::discount_rate(double t1, double t2) const {
  if (base_curve_ == nullptr) return fail(model_error::asset_not_found(base_));
  auto r = base_curve_->average_rate(t1, t2);
  MORVIK_TRY(r, model_error::rate_failed("discount", t1, t2));
  return *r;
}

}  // namespace morvik
