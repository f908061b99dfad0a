#include "core/fd/black_scholes_operator.hpp"

namespace morvik::fd {

Result<void> BlackScholesOperator::explicit_rows(std::int64_t from_ms, std::int64_t to_ms,
                                                             const Mesher& mesher, ExplicitRows& rows) const {
  auto span = step_span(p_.settings, from_ms, to_ms);
  MORVIK_TRY(span);
  const double delta = span->delta;
  // The discount rate is asked first, so its failure is the one reported.
  auto mu = p_.settings.dataset.asset_rate(p_.model.asset, span->tau_t, span->tau_a);
  MORVIK_TRY(mu);

  // Flat: σ is the same at every node, read once for the step. A local
  // surface is to fill σ per node here (Volatility::fill), once per step;
  // no operator does yet.
  const models::Volatility& vol = p_.model.vol;
  const double sigma = vol.sigma(span->tau_a, 0.0);
  const double sigma2 = sigma * sigma;
  const double dx = mesher.dx();
  const double v = sigma2 * (0.25 * delta) / (dx * dx);
  const double b = (*mu - sigma2 * 0.5) * (0.25 * delta) / dx;
  const double discount = (delta * 0.5) * span->phi;
  // The coefficients do not depend on the node: one value per diagonal.
  const double lower_v = -v - b;
  const double diag_v = (2.0 * v - 1.0) + discount;
  const double upper_v = b - v;

  const std::size_t n = rows.n;
  double* lower = rows.lower;
  double* diag = rows.diag;
  double* upper = rows.upper;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    lower[i] = lower_v;
    diag[i] = diag_v;
    upper[i] = upper_v;
  }
  // Edges: no diffusion, a one-sided first difference towards the inner node.
  diag[0] = (-1.0 - 2.0 * b) + discount;
  upper[0] = 2.0 * b;
  lower[n - 1] = -2.0 * b;
  diag[n - 1] = discount + (2.0 * b - 1.0);
  return {};
}

}  // namespace morvik::fd
