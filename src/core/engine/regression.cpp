#include "core/engine/regression.hpp"

#include <algorithm>
#include <cmath>

#include "core/engine/lanes.hpp"

namespace morvik {

namespace {

// Four running sums: one sum waits on the previous addition each element,
// four keep the adder busy (and the compiler may vectorise them).
double dot(const double* x, const double* y, std::size_t n) {
  double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    s0 += x[i] * y[i];
    s1 += x[i + 1] * y[i + 1];
    s2 += x[i + 2] * y[i + 2];
    s3 += x[i + 3] * y[i + 3];
  }
  for (; i < n; ++i) s0 += x[i] * y[i];
  return (s0 + s1) + (s2 + s3);
}

// Euclidean norm. The basis is standardised, so the plain sum of squares
// neither overflows nor underflows in practice; the scaled form is the
// fallback when it would.
double norm2(const double* x, std::size_t n) {
  double s = dot(x, x, n);
  if (s > 1e-280 && s < 1e280) return std::sqrt(s);
  double scale = 0.0;
  for (std::size_t i = 0; i < n; ++i) scale = std::max(scale, std::fabs(x[i]));
  if (scale == 0.0 || !std::isfinite(scale)) return scale;
  s = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double v = x[i] / scale;
    s += v * v;
  }
  return scale * std::sqrt(s);
}

using lanes::Lanes;
using lanes::load;
using lanes::splat;
using lanes::store;

// The dot product of a block's columns: four lane sums, sixteen rows a
// step, then the rest row by row; always added up in the same order.
[[gnu::always_inline]] inline double lane_dot(const double* x, const double* y, std::size_t n) {
  Lanes s0{}, s1{}, s2{}, s3{};
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    s0 += load(x + i) * load(y + i);
    s1 += load(x + i + 4) * load(y + i + 4);
    s2 += load(x + i + 8) * load(y + i + 8);
    s3 += load(x + i + 12) * load(y + i + 12);
  }
  for (; i + 4 <= n; i += 4) s0 += load(x + i) * load(y + i);
  double s = lanes::sum((s0 + s1) + (s2 + s3));
  for (; i < n; ++i) s += x[i] * y[i];
  return s;
}

// w -= f v over n rows.
[[gnu::always_inline]] inline void lane_axpy(double* w, double f, const double* v, std::size_t n) {
  const Lanes ff = splat(f);
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) store(w + i, load(w + i) - ff * load(v + i));
  for (; i < n; ++i) w[i] -= f * v[i];
}

// The columns of the basis, each one multiplication per row.
MORVIK_LANE_CLONES
void fill_columns(const std::uint32_t* parent, const std::uint32_t* variable, std::size_t terms, const double* z,
                  std::size_t rows, std::size_t stride, double* out) {
  std::fill(out, out + rows, 1.0);
  for (std::size_t j = 1; j < terms; ++j) {
    const double* p = out + parent[j] * stride;
    const double* v = z + variable[j] * stride;
    double* o = out + j * stride;
    std::size_t i = 0;
    for (; i + 4 <= rows; i += 4) store(o + i, load(p + i) * load(v + i));
    for (; i < rows; ++i) o[i] = p[i] * v[i];
  }
}

// Folds `rows` rows of [block | y] into R and Q^T y by the reflections that
// zero each column of the block against R's diagonal (below it, R's column
// is already zero).
MORVIK_LANE_CLONES
void fold_rows(double* r, double* qty, std::size_t m, double* block, std::size_t rows, std::size_t stride,
               double* y) {
  for (std::size_t j = 0; j < m; ++j) {
    double* cj = block + j * stride;
    const double x0 = r[j * m + j];
    const double ss = x0 * x0 + lane_dot(cj, cj, rows);
    if (!(ss > 0.0) || !std::isfinite(ss)) continue;
    const double alpha = -std::copysign(std::sqrt(ss), x0);
    const double v0 = x0 - alpha;
    const double vtv = ss - x0 * x0 + v0 * v0;
    if (!(vtv > 0.0)) continue;
    for (std::size_t l = j + 1; l < m; ++l) {
      double* cl = block + l * stride;
      double& rjl = r[l * m + j];
      const double f = 2.0 * (v0 * rjl + lane_dot(cj, cl, rows)) / vtv;
      rjl -= f * v0;
      lane_axpy(cl, f, cj, rows);
    }
    {
      const double f = 2.0 * (v0 * qty[j] + lane_dot(cj, y, rows)) / vtv;
      qty[j] -= f * v0;
      lane_axpy(y, f, cj, rows);
    }
    r[j * m + j] = alpha;
  }
}

}  // namespace

PolynomialBasis::PolynomialBasis(std::size_t variables, std::size_t degree) : variables_(variables), degree_(degree) {
  // Each monomial is extended only by variables at or after its last one,
  // so every monomial appears once.
  std::vector<std::uint32_t> last{0};
  parent_.push_back(0);
  variable_.push_back(0);
  std::size_t begin = 0, end = 1;
  for (std::size_t g = 1; g <= degree; ++g) {
    for (std::size_t t = begin; t < end; ++t) {
      for (std::size_t v = (g == 1 ? 0 : last[t]); v < variables; ++v) {
        parent_.push_back(static_cast<std::uint32_t>(t));
        variable_.push_back(static_cast<std::uint32_t>(v));
        last.push_back(static_cast<std::uint32_t>(v));
      }
    }
    begin = end;
    end = parent_.size();
  }
}

void PolynomialBasis::fill(const double* z, std::size_t rows, double* out) const { fill(z, rows, rows, out); }

void PolynomialBasis::fill(const double* z, std::size_t rows, std::size_t stride, double* out) const {
  fill_columns(parent_.data(), variable_.data(), parent_.size(), z, rows, stride, out);
}

std::uint64_t polynomial_basis_size(std::uint64_t variables, std::uint64_t degree) {
  // C(k + d, d) built as C(k + i, i) for i = 1 .. d, each step exact.
  std::uint64_t r = 1;
  for (std::uint64_t i = 1; i <= degree; ++i) {
    if (variables > UINT64_MAX - i || r > UINT64_MAX / (variables + i)) return UINT64_MAX;
    r = r * (variables + i) / i;
  }
  return r;
}

std::size_t least_squares(double* a, std::size_t rows, std::size_t cols, double* y, double* beta,
                          LeastSquaresWork& work, double relative_tolerance) {
  work.norms.resize(cols);
  work.original.resize(cols);
  work.perm.resize(cols);
  work.r.assign(cols * cols, 0.0);
  work.qty.resize(cols);
  for (std::size_t j = 0; j < cols; ++j) {
    work.perm[j] = static_cast<std::uint32_t>(j);
    work.original[j] = norm2(a + j * rows, rows);
    work.norms[j] = work.original[j];
    beta[j] = 0.0;
  }
  const auto column = [&](std::size_t k) { return a + static_cast<std::size_t>(work.perm[k]) * rows; };
  const auto ratio = [&](std::size_t k) {
    return work.original[k] > 0.0 ? work.norms[k] / work.original[k] : 0.0;
  };

  std::size_t rank = 0;
  const std::size_t steps = std::min(rows, cols);
  for (std::size_t k = 0; k < steps; ++k) {
    // Pivot: the column with the most information left, relative to its
    // own size (the basis is scaled, so no column dominates by units).
    std::size_t best = k;
    for (std::size_t c = k + 1; c < cols; ++c) {
      if (ratio(c) > ratio(best)) best = c;
    }
    if (!(ratio(best) > relative_tolerance)) break;
    std::swap(work.perm[k], work.perm[best]);
    for (std::size_t i = 0; i < k; ++i) std::swap(work.r[i * cols + k], work.r[i * cols + best]);
    std::swap(work.norms[k], work.norms[best]);
    std::swap(work.original[k], work.original[best]);

    double* v = column(k) + k;
    const std::size_t n = rows - k;
    const double x0 = v[0];
    const double alpha = -std::copysign(norm2(v, n), x0);
    const double vtv = 2.0 * alpha * (alpha - x0);  // |x - alpha e1|^2
    if (!(vtv > 0.0)) break;
    v[0] = x0 - alpha;
    for (std::size_t c = k + 1; c < cols; ++c) {
      double* w = column(c) + k;
      const double f = 2.0 * dot(v, w, n) / vtv;
      for (std::size_t i = 0; i < n; ++i) w[i] -= f * v[i];
      work.r[k * cols + c] = w[0];
      // Downdate the remaining norm; recompute it when most of it cancelled.
      const double before = work.norms[c];
      const double left = before * before - w[0] * w[0];
      work.norms[c] = left > 1e-4 * before * before ? std::sqrt(left) : norm2(w + 1, n - 1);
    }
    {
      double* w = y + k;
      const double f = 2.0 * dot(v, w, n) / vtv;
      for (std::size_t i = 0; i < n; ++i) w[i] -= f * v[i];
      work.qty[k] = w[0];
    }
    work.r[k * cols + k] = alpha;
    ++rank;
  }

  // Back substitution over the columns taken; the rest keep coefficient 0.
  for (std::size_t k = rank; k-- > 0;) {
    double s = work.qty[k];
    for (std::size_t c = k + 1; c < rank; ++c) s -= work.r[k * cols + c] * beta[work.perm[c]];
    beta[work.perm[k]] = s / work.r[k * cols + k];
  }
  return rank;
}

void QrAccumulator::reset(std::size_t cols) {
  cols_ = cols;
  r_.assign(cols * cols, 0.0);
  qty_.assign(cols, 0.0);
}

void QrAccumulator::add(double* block, std::size_t rows, double* y) { add(block, rows, rows, y); }

void QrAccumulator::add(double* block, std::size_t rows, std::size_t stride, double* y) {
  fold_rows(r_.data(), qty_.data(), cols_, block, rows, stride, y);
}

void QrAccumulator::merge(const QrAccumulator& other) {
  // Its R and Q^T y are rows like any others; the copies are overwritten.
  a_ = other.r_;
  y_ = other.qty_;
  add(a_.data(), cols_, cols_, y_.data());
}

std::size_t QrAccumulator::solve(double* beta, LeastSquaresWork& work, double relative_tolerance) {
  a_ = r_;
  y_ = qty_;
  return least_squares(a_.data(), cols_, cols_, y_.data(), beta, work, relative_tolerance);
}

}  // namespace morvik
