/*
 * Multiplies discount, quantity and value path by path, into a fresh vector or straight onto a
 * running sum. A vector of length 1 stands for the same value on every path, so the loop is chosen
 * by which operand is single. The discount meets the quantity first in every branch, which is why
 * making a product and adding it later gives the same bits as adding it in one step.
 */
#include "core/engine/discounted_amount.hpp"

namespace morvik {

ValueVector discounted_amount(const ValueVector& discount, double quantity, VectorView value) {
  const std::size_t n = combined_length(discount.size(), value.size);
  const double* d = discount.data();
  const double* v = value.data;
  if (discount.size() == 1 && value.size == 1) return ValueVector((d[0] * quantity) * v[0]);
  // May start uninitialized because whichever loop runs writes all n values.
  ValueVector out = ValueVector::uninitialized(n);
  double* o = out.data();
  if (discount.size() == 1) {
    const double s = d[0] * quantity;
    for (std::size_t k = 0; k < n; ++k) o[k] = s * v[k];
  } else if (value.size == 1) {
    const double x = v[0];
    for (std::size_t k = 0; k < n; ++k) o[k] = (d[k] * quantity) * x;
  } else {
    for (std::size_t k = 0; k < n; ++k) o[k] = (d[k] * quantity) * v[k];
  }
  return out;
}

void add_discounted_amount(ValueVector& running, const ValueVector& discount, double quantity, VectorView value) {
  const std::size_t n = combined_length(discount.size(), value.size);
  const double* d = discount.data();
  const double* v = value.data;
  if (discount.size() == 1 && value.size == 1) {
    const double p = (d[0] * quantity) * v[0];
    if (running.size() != 1 && p == 0.0) return;
    for (double& r : running) r += p;
    return;
  }
  // Stretching replaces the buffer, so it must come before data() is taken. A running sum that is
  // not single must already hold n values.
  if (running.size() == 1) running = ValueVector::filled(n, running[0]);
  double* r = running.data();
  if (discount.size() == 1) {
    const double s = d[0] * quantity;
    for (std::size_t k = 0; k < n; ++k) r[k] += s * v[k];
  } else if (value.size == 1) {
    const double x = v[0];
    for (std::size_t k = 0; k < n; ++k) r[k] += (d[k] * quantity) * x;
  } else {
    for (std::size_t k = 0; k < n; ++k) r[k] += (d[k] * quantity) * v[k];
  }
}

void add_amount(ValueVector& running, const ValueVector& product) {
  const std::size_t n = product.size();
  if (n == 1) {
    const double p = product[0];
    if (running.size() != 1 && p == 0.0) return;
    for (double& r : running) r += p;
    return;
  }
  if (running.size() == 1) running = ValueVector::filled(n, running[0]);
  double* r = running.data();
  const double* p = product.data();
  for (std::size_t k = 0; k < n; ++k) r[k] += p[k];
}

}  // namespace morvik
