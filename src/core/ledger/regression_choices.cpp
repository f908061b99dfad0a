#include "core/ledger/regression_choices.hpp"

#include <algorithm>
#include <cmath>

#include "core/text.hpp"

namespace morvik {

namespace {

inline double at(const ValueVector& v, std::size_t p) { return v.size() == 1 ? v[0] : v[p]; }

}  // namespace

RegressionChoices::RegressionChoices(const RegressionSettings& settings, std::size_t width,
                                     std::vector<ChoiceRow> rows)
    : settings_(settings),
      width_(width),
      rows_(std::move(rows)),
      basis_(settings.variables(), settings.degree),
      pathwise_(width) {
  captures_.resize(rows_.size());
  if (settings_.frozen) {
    coefficients_ = settings_.coefficients;
  } else {
    coefficients_.assign(rows_.size() * settings_.row_width(), 0.0);
  }
  decisions_.assign(rows_.size() * width_, 0);
  const std::size_t k = settings_.variables(), m = basis_.size();
  index_.resize(width_);
  z_.resize(k * width_);
  a_.resize(m * width_);
  y_.resize(width_);
  money_.resize(width_);
  target_.resize(width_);
  fitted_.resize(width_);
}

std::size_t RegressionChoices::position(std::uint64_t event) const {
  // Rows are in increasing event order.
  auto it = std::lower_bound(rows_.begin(), rows_.end(), event,
                             [](const ChoiceRow& r, std::uint64_t e) { return r.event < e; });
  if (it == rows_.end() || it->event != event) return rows_.size();
  return static_cast<std::size_t>(it - rows_.begin());
}

Result<void, EngineError> RegressionChoices::capture(std::size_t position, const ValueVector& discount,
                                                     std::vector<ValueVector> values) {
  for (std::size_t v = 0; v < values.size(); ++v) {
    if (values[v].size() != 1 && values[v].size() != width_) {
      return fail(EngineError::message(fill("Regressor '{}' has {} values; expected one per path ({}) or a single value",
                                            {settings_.regressors[v], std::to_string(values[v].size()),
                                             std::to_string(width_)})));
    }
  }
  captures_[position] = Capture{discount.clone(), std::move(values)};
  return {};
}

const std::uint8_t* RegressionChoices::decide(std::size_t position, OpKind kind, const ValueVector& amount,
                                              const ValueVector* continuation) {
  const ChoiceRow& row = rows_[position];
  const Capture& cap = captures_[position];
  const std::size_t n = width_, k = settings_.variables(), m = basis_.size();
  const std::size_t row_width = settings_.row_width();
  double* coef = coefficients_.data() + position * row_width;
  std::uint8_t* decision = decisions_.data() + position * n;
  std::fill(decision, decision + n, 0);
  const bool holder = kind == OpKind::Max;

  // The amount in the money of the row's time, and the target: what
  // exercising gains over continuing on the path, in the same money.
  bool continuation_one_sided = true;
  {
    const double* x = amount.data();
    const std::size_t xs = amount.size() == 1 ? 0 : 1;
    const double* c = continuation != nullptr ? continuation->data() : nullptr;
    const std::size_t cs = (continuation == nullptr || continuation->size() == 1) ? 0 : 1;
    const double* d = cap.discount.data();
    const bool one_discount = cap.discount.size() == 1;
    const double inv_one = 1.0 / d[0];
    bool against = false;
    for (std::size_t p = 0; p < n; ++p) {
      const double inv = one_discount ? inv_one : 1.0 / d[p];
      const double xp = x[p * xs];
      const double cp = c != nullptr ? c[p * cs] : 0.0;
      money_[p] = xp * inv;
      target_[p] = (xp - cp) * inv;
      against |= holder ? cp < 0.0 : cp > 0.0;
    }
    continuation_one_sided = !against;
  }

  double mode = 0.0;
  if (settings_.frozen) {
    mode = coef[0];
  } else if (row.amount_known && row.continuation_known) {
    mode = 2.0;
    std::fill(coef, coef + row_width, 0.0);
    coef[0] = mode;
  } else {
    mode = (!settings_.all_paths && row.amount_known && continuation_one_sided) ? 1.0 : 0.0;
  }
  if (mode < 0.0) return decision;
  if (mode > 1.0) {
    // Strict comparison, as the pathwise rule: a NaN on either side continues.
    for (std::size_t p = 0; p < n; ++p) {
      const double t = target_[p];
      decision[p] = (holder ? t > 0.0 : t < 0.0) ? 1 : 0;
    }
    return decision;
  }

  // Candidates: paths with finite values, in the money where that applies.
  std::size_t count = 0;
  for (std::size_t p = 0; p < n; ++p) {
    if (!std::isfinite(target_[p]) || !std::isfinite(money_[p])) continue;
    if (mode > 0.0 && !(holder ? money_[p] > 0.0 : money_[p] < 0.0)) continue;
    index_[count++] = p;
  }
  if (!settings_.frozen && count < m) {
    // Too few paths to fit: no exercise at this row.
    std::fill(coef, coef + row_width, 0.0);
    coef[0] = -1.0;
    return decision;
  }

  // Gather the variables on the candidates (variable 0, the amount, only
  // when it is known at the row; otherwise it stays a constant 0).
  double* z = z_.data();
  double* y = y_.data();
  for (std::size_t i = 0; i < count; ++i) {
    z[i] = row.amount_known ? money_[index_[i]] : 0.0;
    y[i] = target_[index_[i]];
  }
  for (std::size_t v = 1; v < k; ++v) {
    const ValueVector& values = cap.values[v - 1];
    double* out = z + v * count;
    for (std::size_t i = 0; i < count; ++i) out[i] = at(values, index_[i]);
  }

  // Standardise: centre and scale from the fit, or the frozen ones. A
  // variable that does not vary carries no information and stays at 0.
  double* centres = coef + 1;
  double* scales = coef + 1 + k;
  for (std::size_t v = 0; v < k; ++v) {
    double* zv = z + v * count;
    if (!settings_.frozen) {
      double mean = 0.0;
      for (std::size_t i = 0; i < count; ++i) mean += zv[i];
      mean /= static_cast<double>(count);
      double var = 0.0;
      for (std::size_t i = 0; i < count; ++i) var += (zv[i] - mean) * (zv[i] - mean);
      const double sd = std::sqrt(var / static_cast<double>(count));
      centres[v] = mean;
      scales[v] = (std::isfinite(sd) && sd > 1e-300) ? sd : 0.0;
    }
    const double centre = centres[v], scale = scales[v];
    if (scale > 0.0) {
      const double inv = 1.0 / scale;
      for (std::size_t i = 0; i < count; ++i) zv[i] = (zv[i] - centre) * inv;
    } else {
      std::fill(zv, zv + count, 0.0);
    }
  }

  double* beta = coef + 1 + 2 * k;
  if (!settings_.frozen) {
    coef[0] = mode;
    basis_.fill(z, count, a_.data());
    least_squares(a_.data(), count, m, y, beta, work_);
  }

  // The estimate on every candidate, then the decision.
  basis_.fill(z, count, a_.data());
  std::fill(fitted_.begin(), fitted_.begin() + static_cast<std::ptrdiff_t>(count), 0.0);
  for (std::size_t j = 0; j < m; ++j) {
    const double b = beta[j];
    if (b == 0.0) continue;
    const double* col = a_.data() + j * count;
    for (std::size_t i = 0; i < count; ++i) fitted_[i] += b * col[i];
  }
  for (std::size_t i = 0; i < count; ++i) {
    const double e = fitted_[i];
    decision[index_[i]] = (holder ? e > 0.0 : e < 0.0) ? 1 : 0;
  }
  return decision;
}

std::vector<double> RegressionChoices::exercise_probabilities() const {
  std::vector<double> out(rows_.size(), 0.0);
  std::vector<std::uint8_t> alive;
  std::vector<bool> done(rows_.size(), false);
  for (std::size_t first = 0; first < rows_.size(); ++first) {
    if (done[first]) continue;
    alive.assign(width_, 1);
    const std::uint64_t track = rows_[first].track;
    for (std::size_t r = first; r < rows_.size(); ++r) {
      if (rows_[r].track != track) continue;
      done[r] = true;
      const std::uint8_t* d = decisions_.data() + r * width_;
      std::size_t taken = 0;
      for (std::size_t p = 0; p < width_; ++p) {
        if (alive[p] && d[p]) {
          ++taken;
          alive[p] = 0;
        }
      }
      out[r] = width_ == 0 ? 0.0 : static_cast<double>(taken) / static_cast<double>(width_);
    }
  }
  return out;
}

}  // namespace morvik
