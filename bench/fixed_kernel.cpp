// The bare loop that fixed_price is measured against: for each cashflow the
// year fraction, a log-linear look-up on the discount curve (and on a forward
// curve), exp, and a multiply-add. No checks, no dictionaries, no ledger.
// Built as a shared library by bench_fixed.py and called through ctypes.
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace {

struct Curve {
  const double* t;  // knot times
  const double* l;  // log-values at the knots
  std::size_t n;
  std::size_t i = 0;  // interval of the walk

  // The origin segment up to the first knot, then linear between knots.
  double log_value(double x) {
    if (x <= t[0]) return x * l[0] / t[0];
    while (i + 2 < n && x >= t[i + 1]) ++i;
    return (x - t[i]) * ((l[i + 1] - l[i]) / (t[i + 1] - t[i])) + l[i];
  }
};

}  // namespace

extern "C" double bare_pv(const std::int64_t* times, const double* quantity, std::size_t rows, std::int64_t origin,
                          const double* dt, const double* dl, std::size_t dn, const double* ft, const double* fl,
                          std::size_t fn) {
  Curve discount{dt, dl, dn};
  Curve forward{ft, fl, fn};
  double pv = 0.0;
  for (std::size_t k = 0; k < rows; ++k) {
    const double y = static_cast<double>(times[k] - origin) / 3.1536e10;
    double value = std::exp(-discount.log_value(y));
    if (fn != 0) value *= std::exp(forward.log_value(y));
    pv += quantity[k] * value;
  }
  return pv;
}
