// Bare Crank-Nicolson kernel: the physical-limit figure for one grid step.
// One step = Black-Scholes coefficients for the step, the tridiagonal product
// R = B·V and the Thomas solve of A·V' = R with A = −2·I − B, on buffers
// allocated once. Self-contained on purpose: nothing of the engine is used.
//
// Usage: fd_kernel M STEPS   ->  prints "variant ns_per_node_step centre_value" for
// the textbook step (plain), the product fused with the forward sweep (fused),
// the fused step that stops dividing once the elimination has settled
// (settled, what the engine does), and reciprocal pivots (not bit-identical).
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {

struct Coefficients {
  std::vector<double> l, d, u;
};

// B for one step of length delta (years) on a log grid of spacing dx.
void fill_coefficients(Coefficients& c, double delta, double dx, double sigma, double mu, double phi) {
  const std::size_t n = c.d.size();
  const double s2 = sigma * sigma;
  const double v = s2 * (0.25 * delta) / (dx * dx);
  const double b = (mu - s2 * 0.5) * (0.25 * delta) / dx;
  const double disc = (delta * 0.5) * phi;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    c.l[i] = -v - b;
    c.d[i] = (2.0 * v - 1.0) + disc;
    c.u[i] = b - v;
  }
  c.d[0] = (-1.0 - 2.0 * b) + disc;
  c.u[0] = 2.0 * b;
  c.l[n - 1] = -2.0 * b;
  c.d[n - 1] = disc + (2.0 * b - 1.0);
}

// Textbook form: product into r, then Thomas on a copy of A's diagonal.
void step_plain(const Coefficients& c, std::vector<double>& v, std::vector<double>& r, std::vector<double>& dw) {
  const std::size_t n = v.size();
  r[0] = c.d[0] * v[0] + c.u[0] * v[1];
  for (std::size_t i = 1; i + 1 < n; ++i) r[i] = c.l[i] * v[i - 1] + c.d[i] * v[i] + c.u[i] * v[i + 1];
  r[n - 1] = c.l[n - 1] * v[n - 2] + c.d[n - 1] * v[n - 1];
  dw[0] = -2.0 - c.d[0];
  for (std::size_t i = 1; i < n; ++i) {
    const double w = -c.l[i] / dw[i - 1];
    dw[i] = (-2.0 - c.d[i]) - w * -c.u[i - 1];
    r[i] = r[i] - w * r[i - 1];
  }
  v[n - 1] = r[n - 1] / dw[n - 1];
  for (std::size_t i = n - 1; i > 0; --i) v[i - 1] = (r[i - 1] - -c.u[i - 1] * v[i]) / dw[i - 1];
}

// The fused kernels' common end: the last row's elimination, then the back
// substitution.
void last_row_and_back_substitution(const Coefficients& c, std::vector<double>& v, std::vector<double>& dw,
                                    double prev, double cur, double r) {
  const std::size_t n = v.size();
  const double w = -c.l[n - 1] / dw[n - 2];
  dw[n - 1] = (-2.0 - c.d[n - 1]) - w * -c.u[n - 2];
  r = (c.l[n - 1] * prev + c.d[n - 1] * cur) - w * r;
  double x = r / dw[n - 1];
  v[n - 1] = x;
  for (std::size_t i = n - 1; i > 0; --i) {
    x = (v[i - 1] - -c.u[i - 1] * x) / dw[i - 1];
    v[i - 1] = x;
  }
}

// Product fused with the forward sweep, in place, dividing (same numbers as
// step_plain).
void step_fused(const Coefficients& c, std::vector<double>& v, std::vector<double>& dw) {
  const std::size_t n = v.size();
  double prev = v[0], cur = v[1];
  double r = c.d[0] * prev + c.u[0] * cur;
  v[0] = r;
  dw[0] = -2.0 - c.d[0];
  for (std::size_t i = 1; i + 1 < n; ++i) {
    const double w = -c.l[i] / dw[i - 1];
    dw[i] = (-2.0 - c.d[i]) - w * -c.u[i - 1];
    const double next = v[i + 1];
    r = (c.l[i] * prev + c.d[i] * cur + c.u[i] * next) - w * r;
    v[i] = r;
    prev = cur;
    cur = next;
  }
  last_row_and_back_substitution(c, v, dw, prev, cur, r);
}

// Fused, and skipping the pivot division once the elimination has settled
// on its fixed point (constant interior rows): the same numbers as
// step_plain, as the engine computes them.
void step_settled(const Coefficients& c, std::vector<double>& v, std::vector<double>& dw) {
  const std::size_t n = v.size();
  double prev = v[0], cur = v[1];
  double r = c.d[0] * prev + c.u[0] * cur;
  v[0] = r;
  dw[0] = -2.0 - c.d[0];
  bool settled = false;
  double w = 0.0;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    if (settled) {
      dw[i] = dw[i - 1];
    } else {
      w = -c.l[i] / dw[i - 1];
      dw[i] = (-2.0 - c.d[i]) - w * -c.u[i - 1];
      settled = dw[i] == dw[i - 1] && c.l[i + 1] == c.l[i] && c.d[i + 1] == c.d[i] && c.u[i] == c.u[i - 1];
    }
    if (settled && !(c.l[i + 1] == c.l[i] && c.d[i + 1] == c.d[i] && c.u[i] == c.u[i - 1])) settled = false;
    const double next = v[i + 1];
    r = (c.l[i] * prev + c.d[i] * cur + c.u[i] * next) - w * r;
    v[i] = r;
    prev = cur;
    cur = next;
  }
  last_row_and_back_substitution(c, v, dw, prev, cur, r);
}

// Fused, with reciprocals of the pivots (not bit-identical: about 1e-13).
void step_reciprocal(const Coefficients& c, std::vector<double>& v, std::vector<double>& inv) {
  const std::size_t n = v.size();
  double prev = v[0], cur = v[1];
  double r = c.d[0] * prev + c.u[0] * cur;
  v[0] = r;
  double p = -2.0 - c.d[0];
  inv[0] = 1.0 / p;
  for (std::size_t i = 1; i < n; ++i) {
    const double w = -c.l[i] * inv[i - 1];
    p = (-2.0 - c.d[i]) + w * c.u[i - 1];
    inv[i] = 1.0 / p;
    const double next = i + 1 < n ? v[i + 1] : 0.0;
    const double prod = i + 1 < n ? c.l[i] * prev + c.d[i] * cur + c.u[i] * next : c.l[i] * prev + c.d[i] * cur;
    r = prod - w * r;
    v[i] = r;
    prev = cur;
    cur = next;
  }
  double x = v[n - 1] * inv[n - 1];
  v[n - 1] = x;
  for (std::size_t i = n - 1; i > 0; --i) {
    x = (v[i - 1] + c.u[i - 1] * x) * inv[i - 1];
    v[i - 1] = x;
  }
}

void initial(std::vector<double>& v, double dx) {
  const std::size_t n = v.size();
  const double top = dx * static_cast<double>(n / 2);
  for (std::size_t i = 0; i < n; ++i) v[i] = std::fmax(100.0 * std::exp(top - dx * static_cast<double>(i)) - 100.0, 0.0);
}

template <class F>
double time_ns_per_node_step(std::size_t m, int steps, F&& step) {
  // Best of five runs: the machine is shared.
  double best = 1e300;
  for (int rep = 0; rep < 5; ++rep) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int s = 0; s < steps; ++s) step(s);
    const auto t1 = std::chrono::steady_clock::now();
    const double ns = std::chrono::duration<double, std::nano>(t1 - t0).count();
    best = std::fmin(best, ns / (static_cast<double>(m) * steps));
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t m = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 801;
  const int steps = argc > 2 ? std::atoi(argv[2]) : 400;
  const double sigma = 0.2, mu = 0.05, phi = 0.05, delta = 1.0 / steps;
  const double dx = 5.0 * sigma / static_cast<double>(m / 2);
  Coefficients c{std::vector<double>(m), std::vector<double>(m), std::vector<double>(m)};
  std::vector<double> v(m), r(m), dw(m);

  initial(v, dx);
  const double plain = time_ns_per_node_step(m, steps, [&](int) {
    fill_coefficients(c, delta, dx, sigma, mu, phi);
    step_plain(c, v, r, dw);
  });
  const double plain_mid = v[m / 2];

  initial(v, dx);
  const double fused = time_ns_per_node_step(m, steps, [&](int) {
    fill_coefficients(c, delta, dx, sigma, mu, phi);
    step_fused(c, v, dw);
  });
  const double fused_mid = v[m / 2];

  initial(v, dx);
  const double settled = time_ns_per_node_step(m, steps, [&](int) {
    fill_coefficients(c, delta, dx, sigma, mu, phi);
    step_settled(c, v, dw);
  });
  const double settled_mid = v[m / 2];

  initial(v, dx);
  const double recip = time_ns_per_node_step(m, steps, [&](int) {
    fill_coefficients(c, delta, dx, sigma, mu, phi);
    step_reciprocal(c, v, dw);
  });
  std::printf("plain %.3f %.17g\n", plain, plain_mid);
  std::printf("fused %.3f %.17g\n", fused, fused_mid);
  std::printf("settled %.3f %.17g\n", settled, settled_mid);
  std::printf("reciprocal %.3f %.17g\n", recip, v[m / 2]);
  return 0;
}
