#include "core/fd/hull_white.hpp"

#include <cmath>

namespace morvik::fd {

double HullWhiteModel::shift(double kappa, double sigma, double tau) {
  const double sigma2 = sigma * sigma;
  const double denominator = (kappa + kappa) * kappa;
  const double g = 1.0 - std::exp(-kappa * tau);
  if (denominator == 0.0 || (g == 0.0 && tau != 0.0)) return sigma2 * tau * tau / 2.0;
  const double s = sigma2 / denominator * g * g;
  if (!std::isfinite(s) && std::isfinite(sigma2) && std::isfinite(tau)) return sigma2 * tau * tau / 2.0;
  return s;
}

Result<void> HullWhiteModel::explicit_rows(std::int64_t from_ms, std::int64_t to_ms,
                                                       const GridView& grid, ExplicitRows& rows) const {
  auto span = step_span(p_.settings, from_ms, to_ms);
  MORVIK_TRY(span);
  const double delta = span->delta;

  const double kappa = p_.mean_reversion;
  const double sigma = p_.vol;
  const double alpha = shift(kappa, sigma, span->tau_a) + span->phi;
  const double dx = grid.dx;
  const double drift = kappa * (0.25 * delta);
  const double v = sigma * sigma * (0.25 * delta) / (dx * dx);
  const double half = delta * 0.5;
  const double centre = 2.0 * v - 1.0;

  const double* x = grid.nodes.data();
  const std::size_t n = rows.n;
  double* lower = rows.lower;
  double* diag = rows.diag;
  double* upper = rows.upper;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const double b = x[i] * drift / dx;
    const double r = x[i] + alpha;
    lower[i] = b - v;
    diag[i] = r * half + centre;
    upper[i] = -v - b;
  }
  // Edges: no diffusion, a one-sided first difference towards the inner node.
  const double b0 = x[0] * drift / dx;
  diag[0] = (x[0] + alpha) * (delta / 2.0) + (2.0 * b0 - 1.0);
  upper[0] = -2.0 * b0;
  const double bl = x[n - 1] * drift / dx;
  lower[n - 1] = 2.0 * bl;
  diag[n - 1] = (delta / 2.0) * (x[n - 1] + alpha) + (-1.0 - 2.0 * bl);
  return {};
}

Result<ValueVector> HullWhiteModel::asset_value(std::string_view name, std::int64_t t_ms,
                                                            double quantity, const GridView&) const {
  return forward_amount(p_.settings, name, t_ms, quantity);
}

}  // namespace morvik::fd
