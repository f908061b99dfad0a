// The four Monte Carlo cases of bench/bench_mc.py as bare loops: the
// yardstick a Monte Carlo engine is measured against.
//
// Each makes its paths and prices them in one pass over blocks of BLOCK
// paths (4 kB a buffer of doubles, so the block's state stays in L1), with
// normals from xoshiro256+ by Box-Muller over whole buffers (the loops are
// written so that the compiler vectorises the generator and the transcendental
// functions: built with -O3 -march=x86-64-v3 -ffast-math -fopenmp-simd,
// glibc's vector exp/log/cos). The two cases with early exercise run the
// plain Longstaff-Schwartz method: a fitting pass on paths of their own, kept
// whole for the backward induction, then a pricing pass with the fit frozen
// that keeps nothing but the block.
//
// Built as a shared library (linked without -ffast-math, which would set
// flush-to-zero for the whole loading process) and called through ctypes;
// every function writes {price, standard error} to `out`.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace {

constexpr int LANES = 8;     // independent generator streams side by side
constexpr int BLOCK = 512;   // paths a block
constexpr int BASIS = 4;     // 1, x, x^2, x^3: the regressions' polynomial of degree 3

struct Xoshiro {
  alignas(64) uint64_t s[4][LANES];

  explicit Xoshiro(uint64_t seed) {
    for (int l = 0; l < LANES; ++l) {
      for (int j = 0; j < 4; ++j) {  // splitmix64, the seeding its authors advise
        uint64_t z = (seed += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        s[j][l] = z ^ (z >> 31);
      }
    }
  }

  // LANES uniforms in [0, 1) on a 2^-53 lattice.
  void uniforms(double* out) {
    for (int l = 0; l < LANES; ++l) {
      const uint64_t result = s[0][l] + s[3][l];
      const uint64_t t = s[1][l] << 17;
      s[2][l] ^= s[0][l];
      s[3][l] ^= s[1][l];
      s[1][l] ^= s[2][l];
      s[0][l] ^= s[3][l];
      s[2][l] ^= t;
      s[3][l] = (s[3][l] << 45) | (s[3][l] >> 19);
      out[l] = static_cast<double>(result >> 11) * 0x1p-53;
    }
  }
};

// n standard normals (n a multiple of 2 * LANES): uniforms for the whole
// buffer first, then Box-Muller over its two halves.
void normals(Xoshiro& g, double* z, int n) {
  for (int i = 0; i < n; i += LANES) g.uniforms(z + i);
  const int half = n / 2;
  double* __restrict lo = z;
  double* __restrict hi = z + half;
#pragma omp simd
  for (int i = 0; i < half; ++i) {
    const double r = std::sqrt(-2.0 * std::log(1.0 - lo[i]));  // 1 - u is in (0, 1]
    // The sine from the cosine (|sin| = sqrt(1 - cos^2), positive on the first
    // half turn): a sin beside the cos would be fused into a scalar sincos.
    const double c = std::cos(6.283185307179586 * hi[i]);
    const double s = std::sqrt(std::max(1.0 - c * c, 0.0));
    lo[i] = r * c;
    hi[i] = hi[i] < 0.5 ? r * s : -r * s;
  }
}

struct Moments {
  double sum = 0.0, sum2 = 0.0;
  void add(double v) { sum += v; sum2 += v * v; }
  void write(long paths, double* out) const {
    const double mean = sum / paths;
    out[0] = mean;
    out[1] = std::sqrt(std::max(sum2 / paths - mean * mean, 0.0) / (paths - 1));
  }
};

// Solves the BASIS x BASIS normal equations a b = y (Gaussian elimination,
// partial pivoting); a singular system gives zeros (never exercise early).
void solve(double a[BASIS][BASIS], double y[BASIS], double* beta) {
  for (int c = 0; c < BASIS; ++c) {
    int p = c;
    for (int r = c + 1; r < BASIS; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[p][c])) p = r;
    if (a[p][c] == 0.0) {
      std::fill(beta, beta + BASIS, 0.0);
      return;
    }
    std::swap(a[p], a[c]);
    std::swap(y[p], y[c]);
    for (int r = c + 1; r < BASIS; ++r) {
      const double f = a[r][c] / a[c][c];
      for (int k = c; k < BASIS; ++k) a[r][k] -= f * a[c][k];
      y[r] -= f * y[c];
    }
  }
  for (int c = BASIS - 1; c >= 0; --c) {
    double v = y[c];
    for (int k = c + 1; k < BASIS; ++k) v -= a[c][k] * beta[k];
    beta[c] = v / a[c][c];
  }
}

inline double fitted(const double* beta, double x) { return beta[0] + x * (beta[1] + x * (beta[2] + x * beta[3])); }

// The candidates' indices, without a branch per path: `m` of them.
template <class Candidate>
long compact(long paths, Candidate candidate, long* index) {
  long m = 0;
  for (long p = 0; p < paths; ++p) {
    index[m] = p;
    m += candidate(p) ? 1 : 0;
  }
  return m;
}

// Fits beta on every s-th of the m candidates `index` (s = ceil(m / fit_max)):
// target on 1, x, x^2, x^3, from the power sums of x (the normal equations'
// matrix is Hankel: sum x^(i+j)).
template <class X, class Target>
void fit(const long* index, long m, long fit_max, X x_of, Target target, double* beta) {
  const long stride = std::max(1L, (m + fit_max - 1) / fit_max);
  double power[2 * BASIS - 1] = {}, y[BASIS] = {};
  for (long q = 0; q < m; q += stride) {
    const long p = index[q];
    const double x = x_of(p), v = target(p);
    double xn = 1.0;
    for (int i = 0; i < 2 * BASIS - 1; ++i) {
      power[i] += xn;
      if (i < BASIS) y[i] += xn * v;
      xn *= x;
    }
  }
  double a[BASIS][BASIS];
  for (int i = 0; i < BASIS; ++i)
    for (int j = 0; j < BASIS; ++j) a[i][j] = power[i + j];
  solve(a, y, beta);
}

}  // namespace

extern "C" {

// A call on a geometric Brownian motion after `steps` equal steps.
void mc_european(long paths, int steps, double s0, double k, double r, double sigma, double t, uint64_t seed,
                 double* out) {
  const double dt = t / steps, drift = (r - 0.5 * sigma * sigma) * dt, vol = sigma * std::sqrt(dt);
  const double disc = std::exp(-r * t);
  Xoshiro g(seed);
  alignas(64) double x[BLOCK], z[BLOCK];
  Moments m;
  for (long start = 0; start < paths; start += BLOCK) {
    const int n = static_cast<int>(std::min<long>(BLOCK, paths - start));
    std::fill(x, x + BLOCK, 0.0);
    for (int s = 0; s < steps; ++s) {
      normals(g, z, BLOCK);
#pragma omp simd
      for (int i = 0; i < BLOCK; ++i) x[i] += drift + vol * z[i];
    }
    for (int i = 0; i < n; ++i) m.add(disc * std::max(s0 * std::exp(x[i]) - k, 0.0));
  }
  m.write(paths, out);
}

// An arithmetic average-price call over `fixings` equally spaced fixings,
// paid at the last.
void mc_asian(long paths, int fixings, double s0, double k, double r, double sigma, double t, uint64_t seed,
              double* out) {
  const double dt = t / fixings, drift = (r - 0.5 * sigma * sigma) * dt, vol = sigma * std::sqrt(dt);
  const double disc = std::exp(-r * t);
  Xoshiro g(seed);
  alignas(64) double x[BLOCK], z[BLOCK], sum[BLOCK];
  Moments m;
  for (long start = 0; start < paths; start += BLOCK) {
    const int n = static_cast<int>(std::min<long>(BLOCK, paths - start));
    std::fill(x, x + BLOCK, 0.0);
    std::fill(sum, sum + BLOCK, 0.0);
    for (int s = 0; s < fixings; ++s) {
      normals(g, z, BLOCK);
#pragma omp simd
      for (int i = 0; i < BLOCK; ++i) {
        x[i] += drift + vol * z[i];
        sum[i] += std::exp(x[i]);
      }
    }
    for (int i = 0; i < n; ++i) m.add(disc * std::max(s0 * sum[i] / fixings - k, 0.0));
  }
  m.write(paths, out);
}

// A put exercisable at `dates` equally spaced dates (the last at t), by
// Longstaff-Schwartz: fitted on `paths` paths of `fit_seed` (each date on at
// most `fit_max` of its in-the-money paths), priced on `paths` of `seed`.
void mc_american(long paths, int dates, double s0, double k, double r, double sigma, double t, uint64_t fit_seed,
                 uint64_t seed, long fit_max, double* out) {
  const double dt = t / dates, drift = (r - 0.5 * sigma * sigma) * dt, vol = sigma * std::sqrt(dt);
  const double df = std::exp(-r * dt);
  alignas(64) double x[BLOCK], z[BLOCK];
  // Fitting pass: every path's spot at every date, then backward.
  std::vector<double> spot(static_cast<size_t>(dates) * paths), cash(paths);
  {
    Xoshiro g(fit_seed);
    for (long start = 0; start < paths; start += BLOCK) {
      const int n = static_cast<int>(std::min<long>(BLOCK, paths - start));
      std::fill(x, x + BLOCK, 0.0);
      for (int d = 0; d < dates; ++d) {
        normals(g, z, BLOCK);
#pragma omp simd
        for (int i = 0; i < BLOCK; ++i) {
          x[i] += drift + vol * z[i];
          z[i] = s0 * std::exp(x[i]);
        }
        std::copy(z, z + n, spot.data() + static_cast<size_t>(d) * paths + start);
      }
    }
  }
  std::vector<double> beta(static_cast<size_t>(dates) * BASIS, 0.0);
  const double* last = spot.data() + static_cast<size_t>(dates - 1) * paths;
  for (long p = 0; p < paths; ++p) cash[p] = std::max(k - last[p], 0.0);
  std::vector<long> index(paths);
  for (int d = dates - 2; d >= 0; --d) {
    const double* s = spot.data() + static_cast<size_t>(d) * paths;
    for (long p = 0; p < paths; ++p) cash[p] *= df;
    double* b = beta.data() + static_cast<size_t>(d) * BASIS;
    const long m = compact(paths, [&](long p) { return s[p] < k; }, index.data());
    fit(index.data(), m, fit_max, [&](long p) { return s[p] / k; }, [&](long p) { return cash[p]; }, b);
    for (long q = 0; q < m; ++q) {
      const long p = index[q];
      const double ex = k - s[p];
      cash[p] = ex > fitted(b, s[p] / k) ? ex : cash[p];
    }
  }
  // Pricing pass, the fit frozen: the block and its exercised flags only.
  Xoshiro g(seed);
  alignas(64) double value[BLOCK], alive[BLOCK];
  Moments m;
  for (long start = 0; start < paths; start += BLOCK) {
    const int n = static_cast<int>(std::min<long>(BLOCK, paths - start));
    std::fill(x, x + BLOCK, 0.0);
    std::fill(value, value + BLOCK, 0.0);
    std::fill(alive, alive + BLOCK, 1.0);
    double discount = 1.0;
    for (int d = 0; d < dates; ++d) {
      normals(g, z, BLOCK);
      discount *= df;
      const double* b = beta.data() + static_cast<size_t>(d) * BASIS;  // zero at the last date
#pragma omp simd
      for (int i = 0; i < BLOCK; ++i) {
        x[i] += drift + vol * z[i];
        const double s = s0 * std::exp(x[i]), ex = k - s;
        const bool take = (alive[i] > 0.0) & (ex > 0.0) & (ex > fitted(b, s / k));
        value[i] = take ? discount * ex : value[i];
        alive[i] = take ? 0.0 : alive[i];
      }
    }
    for (int i = 0; i < n; ++i) m.add(value[i]);
  }
  m.write(paths, out);
}

// A Bermudan payer swaption under Hull-White, exercisable at `dates` dates
// t_0 < ... < t_{n-1}: the factor x and its integral are drawn exactly over
// each step (step k ends at t_k; per step: decay, b, sd_x, sd_y, rho and the
// deterministic part of the integrated rate, 6 numbers in `steps`). The
// exercise value at t_k is 1 - sum_j c_kj exp(log_a_kj - b_kj x) over the
// later payments j (`bonds`: n x n triples c, log_a, b; unused ones have c = 0).
// Longstaff-Schwartz on the basis of x * scale, as for the put.
void mc_hw_bermudan(long paths, int dates, const double* steps, const double* bonds, double scale, uint64_t fit_seed,
                    uint64_t seed, long fit_max, double* out) {
  alignas(64) double x[BLOCK], log_d[BLOCK], z[2 * BLOCK];
  auto step = [&](int kk) {
    const double* c = steps + 6 * kk;
    const double decay = c[0], b = c[1], sd_x = c[2], sd_y = c[3], rho = c[4], alpha = c[5];
    const double rest = std::sqrt(std::max(1.0 - rho * rho, 0.0));
#pragma omp simd
    for (int i = 0; i < BLOCK; ++i) {
      const double y = x[i] * b + sd_y * (rho * z[i] + rest * z[BLOCK + i]);
      x[i] = x[i] * decay + sd_x * z[i];
      log_d[i] -= y + alpha;
    }
  };
  // The exercise values at date kk of the n factors x into v.
  auto exercise = [&](int kk, const double* __restrict xv, double* __restrict v, long n) {
    const double* c = bonds + 3 * static_cast<size_t>(kk) * dates;
    std::fill(v, v + n, 1.0);
    for (int j = 0; j < dates; ++j) {
      if (c[3 * j] == 0.0) continue;
#pragma omp simd
      for (long i = 0; i < n; ++i) v[i] -= c[3 * j] * std::exp(c[3 * j + 1] - c[3 * j + 2] * xv[i]);
    }
  };
  // Fitting pass: x and the discount factor at every date on every path.
  std::vector<double> xs(static_cast<size_t>(dates) * paths), ds(static_cast<size_t>(dates) * paths), pv(paths);
  {
    Xoshiro g(fit_seed);
    for (long start = 0; start < paths; start += BLOCK) {
      const int n = static_cast<int>(std::min<long>(BLOCK, paths - start));
      std::fill(x, x + BLOCK, 0.0);
      std::fill(log_d, log_d + BLOCK, 0.0);
      for (int kk = 0; kk < dates; ++kk) {
        normals(g, z, 2 * BLOCK);
        step(kk);
        const size_t at = static_cast<size_t>(kk) * paths + start;
#pragma omp simd
        for (int i = 0; i < BLOCK; ++i) z[i] = std::exp(log_d[i]);
        std::copy(x, x + n, xs.data() + at);
        std::copy(z, z + n, ds.data() + at);
      }
    }
  }
  std::vector<double> beta(static_cast<size_t>(dates) * BASIS, 0.0), ex(paths);
  {
    const size_t at = static_cast<size_t>(dates - 1) * paths;
    exercise(dates - 1, xs.data() + at, ex.data(), paths);
    for (long p = 0; p < paths; ++p) pv[p] = ds[at + p] * std::max(ex[p], 0.0);
  }
  std::vector<long> index(paths);
  for (int kk = dates - 2; kk >= 0; --kk) {
    const double* xk = xs.data() + static_cast<size_t>(kk) * paths;
    const double* dk = ds.data() + static_cast<size_t>(kk) * paths;
    exercise(kk, xk, ex.data(), paths);
    double* b = beta.data() + static_cast<size_t>(kk) * BASIS;
    const long m = compact(paths, [&](long p) { return ex[p] > 0.0; }, index.data());
    fit(index.data(), m, fit_max, [&](long p) { return xk[p] * scale; }, [&](long p) { return pv[p] / dk[p]; }, b);
    for (long q = 0; q < m; ++q) {
      const long p = index[q];
      pv[p] = ex[p] > fitted(b, xk[p] * scale) ? dk[p] * ex[p] : pv[p];
    }
  }
  // Pricing pass with the fit frozen.
  Xoshiro g(seed);
  alignas(64) double value[BLOCK], alive[BLOCK], exv[BLOCK];
  Moments m;
  for (long start = 0; start < paths; start += BLOCK) {
    const int n = static_cast<int>(std::min<long>(BLOCK, paths - start));
    std::fill(x, x + BLOCK, 0.0);
    std::fill(log_d, log_d + BLOCK, 0.0);
    std::fill(value, value + BLOCK, 0.0);
    std::fill(alive, alive + BLOCK, 1.0);
    for (int kk = 0; kk < dates; ++kk) {
      normals(g, z, 2 * BLOCK);
      step(kk);
      exercise(kk, x, exv, BLOCK);
      const double* b = beta.data() + static_cast<size_t>(kk) * BASIS;  // zero at the last date
#pragma omp simd
      for (int i = 0; i < BLOCK; ++i) {
        const bool take = (alive[i] > 0.0) & (exv[i] > 0.0) & (exv[i] > fitted(b, x[i] * scale));
        value[i] = take ? std::exp(log_d[i]) * exv[i] : value[i];
        alive[i] = take ? 0.0 : alive[i];
      }
    }
    for (int i = 0; i < n; ++i) m.add(value[i]);
  }
  m.write(paths, out);
}

// Normals alone, for the cost of one: `n` of them into `out` (n a multiple of 2 * LANES).
void mc_normals(long n, uint64_t seed, double* out) {
  Xoshiro g(seed);
  for (long i = 0; i < n; i += BLOCK) normals(g, out + i, static_cast<int>(std::min<long>(BLOCK, n - i)));
}

}  // extern "C"
