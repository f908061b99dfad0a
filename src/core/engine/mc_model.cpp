/*
 * Values a contract over many paths by asking a PathSource first and the market curves when it has
 * no numeric answer. Advancing must come before asset look-ups at the same time, because the
 * source answers from its current state. Vectors from the source pass a length check before they
 * reach the discount or the caller, and the price is the mean of the first settled track.
 */
#include "core/engine/mc_model.hpp"

#include "core/text.hpp"

namespace morvik {

namespace {

// discount := discount x step, element-wise, in place where the lengths allow.
void multiply_into(ValueVector& discount, VectorView step) {
  // Expects lengths that are equal or 1, which check_length ensures for the step. A discount still
  // at [1] meeting [0.5, 0.5] is widened to [0.5, 0.5].
  if (step.size == 1) {
    scale(discount, step.data[0]);
  } else if (discount.size() == 1) {
    const double d = discount[0];
    ValueVector out = ValueVector::uninitialized(step.size);
    double* o = out.data();
    for (std::size_t i = 0; i < step.size; ++i) o[i] = step.data[i] * d;
    discount = std::move(out);
  } else {
    double* d = discount.data();
    const double* s = step.data;
    for (std::size_t i = 0, n = discount.size(); i < n; ++i) d[i] *= s[i];
  }
}

// Pairwise summation: the rounding error grows with log(n), not n.
double pairwise_sum(const double* x, std::size_t n) {
  if (n <= 128) {
    double s = 0.0;
    for (std::size_t i = 0; i < n; ++i) s += x[i];
    return s;
  }
  // 300 values split into 150 and 150, then into runs of 75 that are added directly; an odd count
  // gives the extra value to the right half.
  const std::size_t half = n / 2;
  return pairwise_sum(x, half) + pairwise_sum(x + half, n - half);
}

}  // namespace

McModel::McModel(const McSettings& settings, PathSource& source)
    : McModel(settings, source, static_cast<std::size_t>(settings.paths)) {}

// Settings and source are held by reference and must outlive the model. Starting step_time_ at the
// pricing time means events at that time cause no step.
McModel::McModel(const McSettings& settings, PathSource& source, std::size_t width)
    : settings_(settings), source_(source), width_(width), step_time_(settings.pricing_ts) {
  const AssetCurve* base = settings.dataset.find(settings.dataset.base());
  base_has_curve_ = base != nullptr && base->is_base();
}

Result<void> McModel::check_length(std::size_t size, std::string_view method) const {
  if (size == 1 || size == width_) return {};
  return fail(Error(
      fill("Python method '{}' returned {} values; expected one per path ({}) or a single value",
           {method, std::to_string(size), std::to_string(width_)})));
}

Result<void> McModel::advance(ValueVector& discount, std::int64_t t) {
  if (t <= step_time_) return {};
  const double y = year_fraction(t, settings_.pricing_ts);
  auto step = source_.advance_view(y, step_holder_);
  MORVIK_TRY(step);
  if (*step) {
    MORVIK_TRY(check_length((*step)->size, "advance"));
    multiply_into(discount, **step);
  } else {
    auto df = settings_.dataset.discount_factor(y, discount_cursor_);
    MORVIK_TRY(df);
    // The curve factor covers the whole span from the pricing time, so it replaces the discount; a
    // source's factor covers one step and is multiplied in.
    discount = ValueVector(*df);
  }
  // Reached only on success, so a failed step does not count as taken.
  step_time_ = t;
  return {};
}

Result<ValueVector> McModel::asset_value(std::string_view name, std::int64_t t) {
  auto value = source_.value(name);
  MORVIK_TRY(value);
  if (*value) {
    MORVIK_TRY(check_length((*value)->size(), "get_value"));
    return std::move(**value);
  }
  auto fwd = settings_.dataset.forward_value(name, year_fraction(t, settings_.pricing_ts));
  MORVIK_TRY(fwd);
  return ValueVector(*fwd);
}

// The view may point into the source's buffer or into holder, so holder must outlive it and the
// source must not step while it is in use.
Result<VectorView> McModel::asset_view(std::string_view name, std::int64_t t, ValueVector& holder) {
  auto value = source_.value_view(name, holder);
  MORVIK_TRY(value);
  if (*value) {
    MORVIK_TRY(check_length((*value)->size, "get_value"));
    return **value;
  }
  if (base_has_curve_ && name == settings_.dataset.base()) {
    holder = ValueVector(1.0);
  } else {
    auto fwd = settings_.dataset.forward_value(name, year_fraction(t, settings_.pricing_ts));
    MORVIK_TRY(fwd);
    holder = ValueVector(*fwd);
  }
  return VectorView::of(holder);
}

Result<double> mc_price_value(const Ledger& ledger) {
  auto track = ledger.track_value(0);
  MORVIK_TRY(track);
  const ValueVector& v = **track;
  // Also keeps the division below from dividing by zero.
  if (v.empty()) return fail(Error("Empty PV Vector"));
  return pairwise_sum(v.data(), v.size()) / static_cast<double>(v.size());
}

}  // namespace morvik
