#include "core/ledger/regression_choices.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <ctime>

#include "core/text.hpp"

namespace morvik {

namespace {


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
  money_.resize(width_);
  target_.resize(width_);
  block_z_.resize(k * kBlock);
  block_a_.resize(m * kBlock);
  block_y_.resize(kBlock);
}

std::size_t RegressionChoices::position(std::uint64_t event) const {
  // Rows are in increasing event order.
  auto it = std::lower_bound(rows_.begin(), rows_.end(), event,
                             [](const ChoiceRow& r, std::uint64_t e) { return r.event < e; });
  if (it == rows_.end() || it->event != event) return rows_.size();
  return static_cast<std::size_t>(it - rows_.begin());
}

Result<void> RegressionChoices::capture(std::size_t position, const ValueVector& discount,
                                                     std::vector<ValueVector> values) {
  for (std::size_t v = 0; v < values.size(); ++v) {
    if (values[v].size() != 1 && values[v].size() != width_) {
      return fail(Error(fill("Regressor '{}' has {} values; expected one per path ({}) or a single value",
                                            {settings_.regressors[v], std::to_string(values[v].size()),
                                             std::to_string(width_)})));
    }
  }
  captures_[position] = Capture{discount.clone(), std::move(values)};
  return {};
}

namespace {

double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + 1e-9 * static_cast<double>(ts.tv_nsec);
}

}  // namespace

const std::uint8_t* RegressionChoices::decide(std::size_t position, OpKind kind, const ValueVector& amount,
                                              const ValueVector* continuation) {
  const double start = thread_seconds();
  const std::uint8_t* out = decide_row(position, kind, amount, continuation);
  seconds_ += thread_seconds() - start;
  return out;
}

const std::uint8_t* RegressionChoices::decide_row(std::size_t position, OpKind kind, const ValueVector& amount,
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
  const double* x = amount.data();
  const std::size_t xs = amount.size() == 1 ? 0 : 1;
  static const double zero = 0.0;
  const double* c = continuation != nullptr ? continuation->data() : &zero;
  const std::size_t cs = (continuation == nullptr || continuation->size() == 1) ? 0 : 1;
  const double* d = cap.discount.data();
  const std::size_t ds = cap.discount.size() == 1 ? 0 : 1;

  // The fit's choice of paths waits for the continuation's range, which
  // the pass over the paths finds as it gathers them.
  const bool fit_itm = !settings_.frozen && !settings_.all_paths && row.amount_known;
  double mode = 0.0;
  if (settings_.frozen) {
    mode = coef[0];
  } else if (row.amount_known && row.continuation_known) {
    mode = 2.0;
    std::fill(coef, coef + row_width, 0.0);
    coef[0] = mode;
  }
  if (mode < 0.0) return decision;
  if (mode > 1.0) {
    // Strict comparison, as the pathwise rule: a NaN on either side continues.
    for (std::size_t p = 0; p < n; ++p) {
      const double xp = x[p * xs], cp = c[p * cs];
      decision[p] = (holder ? xp > cp : xp < cp) ? 1 : 0;
    }
    return decision;
  }

  // Candidates: paths with finite values, in the money where that applies,
  // gathered with their amount and target so the later passes read them in
  // order (no branches: each path is written, the count moves on or not).
  std::size_t count = 0;
  const bool in_the_money = mode > 0.0;
  const double sign = holder ? 1.0 : -1.0;
  double lowest = 0.0, highest = 0.0;
  for (std::size_t p = 0; p < n; ++p) {
    const double inv = 1.0 / d[p * ds];
    const double xp = x[p * xs], cp = c[p * cs];
    const double a = xp * inv, t = (xp - cp) * inv;
    lowest = std::min(lowest, cp);
    highest = std::max(highest, cp);
    const bool finite = std::fabs(a) <= DBL_MAX && std::fabs(t) <= DBL_MAX;
    const bool ok = finite && (!in_the_money || sign * a > 0.0);
    index_[count] = static_cast<std::uint32_t>(p);
    money_[count] = a;
    target_[count] = t;
    count += ok ? 1 : 0;
  }
  if (fit_itm && (holder ? !(lowest < 0.0) : !(highest > 0.0))) {
    // The continuation never has the chooser's sign against it: keep the
    // paths in the money only.
    mode = 1.0;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
      index_[kept] = index_[i];
      money_[kept] = money_[i];
      target_[kept] = target_[i];
      kept += sign * money_[i] > 0.0 ? 1 : 0;
    }
    count = kept;
  }
  // A regressor that is not a finite number on a path (a phrase's NaN)
  // would spoil the whole fit: such paths are not candidates, and continue.
  for (std::size_t v = 0; v + 1 < k; ++v) {
    const ValueVector& values = cap.values[v];
    if (values.size() == 1) {
      if (!std::isfinite(values[0])) count = 0;
      continue;
    }
    const double* r = values.data();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < count; ++i) {
      index_[kept] = index_[i];
      money_[kept] = money_[i];
      target_[kept] = target_[i];
      kept += std::fabs(r[index_[i]]) <= DBL_MAX ? 1 : 0;
    }
    count = kept;
  }
  if (!settings_.frozen && count < m) {
    // Too few paths to fit: no exercise at this row.
    std::fill(coef, coef + row_width, 0.0);
    coef[0] = -1.0;
    return decision;
  }

  double* centres = coef + 1;
  double* scales = coef + 1 + k;
  double* beta = coef + 1 + 2 * k;
  if (!settings_.frozen) {
    coef[0] = mode;
    fit_scaling(row, cap, count, centres, scales);
    qr_.reset(m);
    for (std::size_t begin = 0; begin < count; begin += kBlock) {
      const std::size_t rows = std::min(kBlock, count - begin);
      fill_block(row, cap, begin, rows, centres, scales);
      std::copy(target_.data() + begin, target_.data() + begin + rows, block_y_.data());
      qr_.add(block_a_.data(), rows, block_y_.data());
    }
    qr_.solve(beta, work_);
  }

  // The estimate on every candidate, block by block, then the decision.
  for (std::size_t begin = 0; begin < count; begin += kBlock) {
    const std::size_t rows = std::min(kBlock, count - begin);
    fill_block(row, cap, begin, rows, centres, scales);
    double* e = block_y_.data();
    std::fill(e, e + rows, 0.0);
    for (std::size_t j = 0; j < m; ++j) {
      const double b = beta[j];
      if (b == 0.0) continue;
      const double* col = block_a_.data() + j * rows;
      for (std::size_t i = 0; i < rows; ++i) e[i] += b * col[i];
    }
    for (std::size_t i = 0; i < rows; ++i) {
      decision[index_[begin + i]] = (holder ? e[i] > 0.0 : e[i] < 0.0) ? 1 : 0;
    }
  }
  return decision;
}

void RegressionChoices::gather(const ChoiceRow& row, const Capture& cap, std::size_t v, std::size_t begin,
                               std::size_t rows, double* out) const {
  // Variable 0, the amount, only when it is known at the row; otherwise it
  // is a constant and carries nothing.
  if (v == 0) {
    if (row.amount_known) {
      std::copy(money_.data() + begin, money_.data() + begin + rows, out);
    } else {
      std::fill(out, out + rows, 0.0);
    }
    return;
  }
  const ValueVector& values = cap.values[v - 1];
  if (values.size() == 1) {
    std::fill(out, out + rows, values[0]);
    return;
  }
  const double* src = values.data();
  const std::uint32_t* idx = index_.data() + begin;
  for (std::size_t i = 0; i < rows; ++i) out[i] = src[idx[i]];
}

void RegressionChoices::fit_scaling(const ChoiceRow& row, const Capture& cap, std::size_t count, double* centres,
                                    double* scales) {
  // Moments about the first candidate's value, so that a large common
  // level does not cancel the spread away; a block at a time.
  for (std::size_t v = 0; v < settings_.variables(); ++v) {
    double shift = 0.0, sum = 0.0, squares = 0.0;
    for (std::size_t begin = 0; begin < count; begin += kBlock) {
      const std::size_t rows = std::min(kBlock, count - begin);
      double* z = block_z_.data();
      gather(row, cap, v, begin, rows, z);
      if (begin == 0) shift = z[0];
      for (std::size_t i = 0; i < rows; ++i) {
        const double d = z[i] - shift;
        sum += d;
        squares += d * d;
      }
    }
    const double mean = sum / static_cast<double>(count);
    const double var = std::max(squares / static_cast<double>(count) - mean * mean, 0.0);
    const double sd = std::sqrt(var);
    centres[v] = shift + mean;
    // A variable that does not vary (relative to its size) stays at 0.
    scales[v] = (std::isfinite(sd) && sd > 1e-12 * std::fabs(centres[v]) && sd > 1e-300) ? sd : 0.0;
  }
}

void RegressionChoices::fill_block(const ChoiceRow& row, const Capture& cap, std::size_t begin, std::size_t rows,
                                   const double* centres, const double* scales) {
  const std::size_t k = settings_.variables();
  double* z = block_z_.data();
  for (std::size_t v = 0; v < k; ++v) {
    double* zv = z + v * rows;
    const double scale = scales[v];
    if (!(scale > 0.0)) {
      std::fill(zv, zv + rows, 0.0);
      continue;
    }
    gather(row, cap, v, begin, rows, zv);
    const double centre = centres[v], inv = 1.0 / scale;
    for (std::size_t i = 0; i < rows; ++i) zv[i] = (zv[i] - centre) * inv;
  }
  basis_.fill(z, rows, block_a_.data());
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
      std::uint8_t* a = alive.data();
      for (std::size_t p = 0; p < width_; ++p) {
        const std::uint8_t first = a[p] & d[p];
        taken += first;
        a[p] = static_cast<std::uint8_t>(a[p] & (d[p] ^ 1u));
      }
      out[r] = width_ == 0 ? 0.0 : static_cast<double>(taken) / static_cast<double>(width_);
    }
  }
  return out;
}

}  // namespace morvik
