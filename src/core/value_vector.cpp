/*
 * Element-wise arithmetic on vectors in which a length of 1 stands for a value shared by all
 * elements. Each binary operation compares the lengths before it writes, so a refused pair leaves
 * its operands untouched. The assigning forms write into the left operand's storage, except when a
 * sum must widen a length-1 left side; multiply builds a new vector.
 */
#include "core/value_vector.hpp"

#include <cmath>

#include "core/text.hpp"

namespace morvik {

std::string ValueVector::to_text() const {
  std::string out = "[";
  for (std::size_t i = 0; i < size_; ++i) {
    if (i != 0) out += ", ";
    out += format_f64(data()[i]);
  }
  out += "]";
  return out;
}

bool lengths_combine(std::size_t left, std::size_t right) { return left == right || left == 1 || right == 1; }

Result<void> plus_assign(ValueVector& left, const ValueVector& right) {
  const std::size_t n = left.size(), m = right.size();
  if (n == m) {
    double* l = left.data();
    const double* r = right.data();
    for (std::size_t i = 0; i < n; ++i) l[i] += r[i];
  } else if (m == 1) {
    const double r = right[0];
    for (double& x : left) x += r;
  } else if (n == 1) {
    // The single value is read before left is replaced by a buffer of length m: {1} plus {10, 20}
    // becomes {11, 21}. With m = 0 the result is empty.
    const double l = left[0];
    ValueVector out = ValueVector::uninitialized(m);
    const double* r = right.data();
    double* o = out.data();
    for (std::size_t i = 0; i < m; ++i) o[i] = l + r[i];
    left = std::move(out);
  } else {
    return fail(vector_error::length_mismatch(n, m));
  }
  return {};
}

namespace {

// Left is never widened, so lengths 1 and 2 fail here although plus_assign takes them.
template <class Pick>
Result<void> pick_assign(ValueVector& left, const ValueVector& right, Pick pick) {
  const std::size_t n = left.size(), m = right.size();
  double* l = left.data();
  if (n == m) {
    const double* r = right.data();
    for (std::size_t i = 0; i < n; ++i) l[i] = pick(l[i], r[i]);
  } else if (m == 1) {
    const double r = right[0];
    for (std::size_t i = 0; i < n; ++i) l[i] = pick(l[i], r);
  } else {
    return fail(vector_error::length_mismatch(n, m));
  }
  return {};
}

}  // namespace

// Inline, as glibc's fmax and fmin on x86-64 answer (a libm call per path
// costs more than the comparison): a NaN on one side yields the other side,
// a NaN on both the left one, and of two equal values (+0 and -0) the right.
Result<void> max_assign(ValueVector& left, const ValueVector& right) {
  // b is tested first, so two NaNs give a. With a = NaN and b = 3 the second test gives b; on
  // equal values >= picks b, which settles the sign of zero.
  return pick_assign(left, right, [](double a, double b) { return b != b ? a : (a != a || b >= a ? b : a); });
}

Result<void> min_assign(ValueVector& left, const ValueVector& right) {
  return pick_assign(left, right, [](double a, double b) { return b != b ? a : (a != a || b <= a ? b : a); });
}

Result<ValueVector> multiply(const ValueVector& a, const ValueVector& b) {
  const std::size_t n = a.size(), m = b.size();
  if (!lengths_combine(n, m)) return fail(vector_error::length_mismatch(n, m));
  if (n == 1 && m == 1) return ValueVector(a[0] * b[0]);
  // When one side has length 1 the other sets the length, even 0: lengths 1 and 0 give an empty
  // product, where the larger of the two would give 1.
  const std::size_t out_n = n == 1 ? m : n;
  ValueVector out = ValueVector::uninitialized(out_n);
  double* o = out.data();
  const double* pa = a.data();
  const double* pb = b.data();
  if (n == m) {
    for (std::size_t i = 0; i < out_n; ++i) o[i] = pa[i] * pb[i];
  } else if (n == 1) {
    const double s = pa[0];
    for (std::size_t i = 0; i < out_n; ++i) o[i] = s * pb[i];
  } else {
    const double s = pb[0];
    for (std::size_t i = 0; i < out_n; ++i) o[i] = pa[i] * s;
  }
  return out;
}

void scale(ValueVector& v, double factor) {
  for (double& x : v) x *= factor;
}

}  // namespace morvik
