/*
 * Simulates correlated lognormal prices by stepping the log X of each asset and multiplying by the
 * forward only when a price is asked. make checks the spec; start then sets X to zero, and for
 * each step prepare_step turns volatilities and correlation into a block's Cholesky factor and
 * drift, which move applies to that block's normals. lookup exponentiates a row of x_ into values_
 * and keeps it until the block's next prepare_step. The constants live per block in steps_, while
 * the blocks share the path arrays.
 */
#include "core/paths/gbm_paths.hpp"

#include <algorithm>
#include <cmath>

#include "core/lanes.hpp"
#include "core/paths/normals.hpp"
#include "core/text.hpp"

namespace morvik {

// Works column by column: a pivot is the diagonal entry less the squares of its row in earlier
// columns. For two assets with correlation 0.6 the factor's rows come out as (1, 0) and (0.6,
// 0.8).
bool cholesky(const std::vector<double>& a, std::size_t n, std::vector<double>& lower, double floor) {
  lower.assign(n * n, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    double d = a[j * n + j];
    for (std::size_t k = 0; k < j; ++k) d -= lower[j * n + k] * lower[j * n + k];
    if (d <= floor * a[j * n + j]) {
      // A pivot just below zero counts as rounding and becomes a zero column; one below −1e-12
      // times its diagonal means there is no factor. A zero diagonal, from an asset without
      // volatility, also passes as a zero column.
      if (d < -1e-12 * std::abs(a[j * n + j])) return false;
      continue;  // a zero column: this factor adds nothing of its own
    }
    const double l = std::sqrt(d);
    lower[j * n + j] = l;
    for (std::size_t i = j + 1; i < n; ++i) {
      double s = a[i * n + j];
      for (std::size_t k = 0; k < j; ++k) s -= lower[i * n + k] * lower[j * n + k];
      lower[i * n + j] = s / l;
    }
  }
  return true;
}

Result<std::unique_ptr<GbmPaths>> GbmPaths::make(GbmSpec spec, std::size_t paths, bool antithetic,
                                                 std::size_t threads) {
  const std::size_t n = spec.names.size();
  if (n == 0) return fail(Error("at least one asset is needed"));
  if (spec.forwards.size() != n) return fail(Error("one forward curve per asset is needed"));
  if (spec.discount.size() != 1) return fail(Error("one discount curve is needed"));
  const std::size_t knots = spec.vol_times.size();
  if (knots == 0 || spec.vols.size() != n * knots) {
    return fail(Error("one volatility per asset and volatility time is needed"));
  }
  for (std::size_t k = 0; k < knots; ++k) {
    // The negated comparison refuses NaN as well as a time that does not increase; the first time
    // is compared with 0.
    if (!(spec.vol_times[k] > (k ? spec.vol_times[k - 1] : 0.0)) || !std::isfinite(spec.vol_times[k])) {
      return fail(Error("the volatility times must be finite, positive and increasing"));
    }
  }
  for (double v : spec.vols) {
    if (!std::isfinite(v) || v < 0.0) return fail(Error("volatilities must be finite and not negative"));
  }
  if (spec.correlation.size() != n * n) return fail(Error("the correlation needs one row and column per asset"));
  for (std::size_t i = 0; i < n; ++i) {
    if (spec.correlation[i * n + i] != 1.0) return fail(Error("the correlation's diagonal must be 1"));
    for (std::size_t j = 0; j < i; ++j) {
      const double r = spec.correlation[i * n + j];
      if (!(std::abs(r) <= 1.0) || std::abs(r - spec.correlation[j * n + i]) > 1e-12) {
        return fail(Error("the correlation must be symmetric, with entries in [-1, 1]"));
      }
    }
  }
  std::vector<double> chol;
  bool definite = cholesky(spec.correlation, n, chol, 1e-14);
  // cholesky accepts a singular matrix, leaving a zero column, so the pivots are tested again: two
  // assets with correlation 1 give a second pivot of 1 − 1 = 0 and are refused.
  for (std::size_t j = 0; j < n && definite; ++j) definite = chol[j * n + j] > 0.0;
  if (!definite) return fail(Error("correlation matrix is not positive definite"));
  if (antithetic && paths % 2) return fail(Error("antithetic sampling needs an even number of paths"));
  if (paths == 0) return fail(Error("paths must be a positive integer"));
  return std::unique_ptr<GbmPaths>(new GbmPaths(std::move(spec), paths, antithetic, threads));
}

GbmPaths::GbmPaths(GbmSpec spec, std::size_t paths, bool antithetic, std::size_t threads)
    : BlockSource(paths, antithetic, spec.names.size(), threads), spec_(std::move(spec)), n_(spec_.names.size()) {
  x_.assign(n_ * paths, 0.0);
  values_.assign(n_ * paths, 0.0);
  steps_.resize(block_count());
  for (Step& step : steps_) {
    step.cov.assign(n_ * n_, 0.0);
    step.chol.assign(n_ * n_, 0.0);
    step.drift.assign(n_, 0.0);
    // vector<bool> packs flags into shared words, so each block has its own vector; threads
    // setting neighbouring flags of a common one would race.
    step.fresh.assign(n_, false);
    step.forward_cursors.resize(n_);
  }
}

void GbmPaths::start() {
  std::fill(x_.begin(), x_.end(), 0.0);
  for (Step& step : steps_) {
    std::fill(step.fresh.begin(), step.fresh.end(), false);
    step.discount = 1.0;
    step.factor = 1.0;
    step.discount_cursor = {};
    for (auto& c : step.forward_cursors) c = {};
  }
}

// Sums the product of the two volatilities over the part of each piece inside [from, to], the last
// piece being stretched to `to`. With times 0.5 and 1 and volatilities 0.1 and 0.3, asset A over
// [0.3, 0.8] gives 0.01·0.2 + 0.09·0.3 = 0.029.
double GbmPaths::covered(std::size_t i, std::size_t j, double from, double to) const {
  const std::size_t knots = spec_.vol_times.size();
  const double* vi = spec_.vols.data() + i * knots;
  const double* vj = spec_.vols.data() + j * knots;
  double sum = 0.0, start = 0.0;
  for (std::size_t k = 0; k < knots && start < to; ++k) {
    const double end = k + 1 == knots ? to : std::min(spec_.vol_times[k], to);
    const double lo = std::max(start, from);
    if (end > lo) sum += vi[k] * vj[k] * (end - lo);
    start = spec_.vol_times[k];
  }
  return sum;
}

Result<void> GbmPaths::prepare_step(std::size_t b, double from, double to) {
  Step& step = steps_[b];
  std::vector<double>& c = step.cov;
  for (std::size_t i = 0; i < n_; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      c[i * n_ + j] = c[j * n_ + i] = spec_.correlation[i * n_ + j] * covered(i, j, from, to);
    }
  }
  if (!cholesky(c, n_, step.chol, 1e-14)) {
    return fail(Error(fill("the step from {} to {} has no covariance (the correlation is not positive definite)",
                           {format_f64(from), format_f64(to)})));
  }
  // Taking off half the variance keeps the mean of exp(X) at 1, so the price stays centred on its
  // forward.
  for (std::size_t i = 0; i < n_; ++i) step.drift[i] = -0.5 * c[i * n_ + i];
  auto l = discount_log(spec_.discount[0], to, step.discount_cursor.interval);
  MORVIK_TRY(l);
  const double df = std::exp(-*l);
  // step.discount still holds P at the previous time here, so the ratio must be taken before the
  // next line replaces it.
  step.factor = df / step.discount;
  step.discount = df;
  std::fill(step.fresh.begin(), step.fresh.end(), false);
  return {};
}

namespace {

// x[k] += Σ_{j ≤ i} l[j]·z[j·size + k] + drift on `size` paths, and with a
// mirror xm[k] += drift − (the same sum); four paths at a time, the sum in
// the order of j from 0 (the same bits as one path at a time).
MORVIK_LANE_CLONES
void move_factor(double* x, double* xm, const double* l, std::size_t i, const double* z, std::size_t size,
                 double drift) {
  using lanes::Lanes;
  using lanes::load;
  using lanes::splat;
  std::size_t k = 0;
  for (; k + lanes::kWidth <= size; k += lanes::kWidth) {
    Lanes inc = splat(0.0);
    for (std::size_t j = 0; j <= i; ++j) inc = inc + splat(l[j]) * load(z + j * size + k);
    lanes::store(x + k, load(x + k) + (inc + splat(drift)));
    if (xm != nullptr) lanes::store(xm + k, load(xm + k) + (splat(drift) - inc));
  }
  // The remaining paths, fewer than kWidth, add in the same grouping as the lanes above;
  // regrouping either loop could change the last bits.
  for (; k < size; ++k) {
    double inc = 0.0;
    for (std::size_t j = 0; j <= i; ++j) inc += l[j] * z[j * size + k];
    x[k] += inc + drift;
    if (xm != nullptr) xm[k] += drift - inc;
  }
}

}  // namespace

void GbmPaths::move(std::size_t b, std::size_t first, std::size_t size, std::size_t mirror, const double* z) {
  const Step& step = steps_[b];
  const std::size_t paths = this->paths();
  for (std::size_t i = 0; i < n_; ++i) {
    double* x = x_.data() + i * paths + first;
    // Row i of the factor has entries only up to column i, so asset i reads the first i + 1 rows
    // of z. A mirror offset of 0 means there is no antithetic half.
    move_factor(x, mirror == 0 ? nullptr : x + mirror, step.chol.data() + i * n_, i, z, size, step.drift[i]);
  }
}

Result<VectorView> GbmPaths::step_discount(std::size_t b) { return VectorView{&steps_[b].factor, 1}; }

// An unknown name gives an empty optional, not an error. For a known one only block b's columns
// are brought up to date, although the view spans the whole row.
Result<std::optional<VectorView>> GbmPaths::lookup(std::size_t b, std::string_view name) {
  const auto it = std::find(spec_.names.begin(), spec_.names.end(), name);
  if (it == spec_.names.end()) return std::optional<VectorView>();
  const auto i = static_cast<std::size_t>(it - spec_.names.begin());
  const std::size_t paths = this->paths();
  double* out = values_.data() + i * paths;
  Step& step = steps_[b];
  if (!step.fresh[i]) {
    const double t = time(b);
    auto l = spec_.forwards[i].log_value(t, step.forward_cursors[i].interval);
    MORVIK_TRY(l, model_error::value_failed(name, t));
    const double forward = std::exp(*l);
    const double* x = x_.data() + i * paths;
    const std::size_t first = block_first(b), size = block_size(b);
    affine_exp(x + first, out + first, size, 1.0, 0.0, forward);
    if (antithetic()) affine_exp(x + first + mirror(), out + first + mirror(), size, 1.0, 0.0, forward);
    // Set last, so a forward curve that fails leaves the row marked stale.
    step.fresh[i] = true;
  }
  return std::optional<VectorView>(VectorView{out, paths});
}

}  // namespace morvik
