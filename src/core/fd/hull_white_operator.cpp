#include "core/fd/hull_white_operator.hpp"

#include <algorithm>
#include <cmath>

#include "core/text.hpp"

namespace morvik::fd {

Result<ShiftRule> parse_shift_rule(std::string_view text) {
  if (text == "START") return ShiftRule::StepStart;
  if (text == "AVERAGE") return ShiftRule::StepAverage;
  return fail(Error(
      fill("Invalid value '{}' for key 'SHIFT': choose 'START' (the shift at each step's earlier end) or "
           "'AVERAGE' (the shift averaged over each step)",
           {text})));
}

Result<void> HullWhiteOperator::explicit_rows(std::int64_t from_ms, std::int64_t to_ms,
                                                          const Mesher& mesher, ExplicitRows& rows) const {
  auto span = step_span(p_.settings, from_ms, to_ms);
  MORVIK_TRY(span);
  const double delta = span->delta;

  const models::HullWhite& model = p_.model;
  const double kappa = model.mean_reversion();
  const double sigma = model.vol();
  const double convexity = p_.shift_rule == ShiftRule::StepAverage ? model.average_convexity(span->tau_a, delta)
                                                                    : model.convexity(span->tau_a);
  const double alpha = convexity + span->phi;
  const double dx = mesher.dx();
  const double drift = kappa * (0.25 * delta);
  const double v = sigma * sigma * (0.25 * delta) / (dx * dx);
  const double half = delta * 0.5;
  const double centre = 2.0 * v - 1.0;

  const double* x = mesher.nodes().data();
  const std::size_t n = rows.n;
  // A Crank-Nicolson step discounts a node by (1 − rΔt/2)/(1 + rΔt/2): once
  // |r|Δt/2 reaches 1 at an edge the factor changes sign and the rollback
  // returns finite garbage (2.5e26 for a bond worth 95), so such a grid is
  // refused. The rate is largest in size at the edges.
  const double edge_rate = std::max(std::abs(x[0] + alpha), std::abs(x[n - 1] + alpha));
  if (!(edge_rate * half < 1.0)) {
    return fail(Error(fill("Invalid value '{}' for key 'MAX_X': the short rate at the grid's edge ({}) times half "
                           "the step ({} years) reaches 1, where a Crank-Nicolson step's discount changes sign; "
                           "narrow MAX_X (about 6 standard deviations of the factor suffice) or shorten TIMESTEP",
                           {format_f64(mesher.nodes().front()), format_f64(edge_rate), format_f64(half)})));
  }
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

}  // namespace morvik::fd
