// Tridiagonal algebra of one Crank-Nicolson step: V(a) solves A·V(a) = B·V(T)
// with A = −2·I − B, so a model only supplies B's three diagonals and the
// implicit matrix is formed inside the elimination (negation is exact, so the
// numbers are those of an explicitly built A).
//
// Row i couples node i to node i−1 through lower[i] and to node i+1 through
// upper[i]; lower[0] and upper[n−1] are never read. The step needs n ≥ 3.
//
// The recipe it implements, per track: R = B·V (R_i = l_i·V_{i−1} + d_i·V_i +
// u_i·V_{i+1}, one-sided at the ends), then the Thomas algorithm without
// pivoting on A: for i = 1 … n−1, w = l^A_i / d^A_{i−1}, d^A_i −= w·u^A_{i−1},
// R_i −= w·R_{i−1}; X_{n−1} = R_{n−1} / d^A_{n−1}, X_{i−1} = (R_{i−1} −
// u^A_{i−1}·X_i) / d^A_{i−1}.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

namespace morvik::fd {

// The three diagonals of B for one step, in buffers owned by the scheme
// (CrankNicolson).
struct ExplicitRows {
  double* lower;
  double* diag;
  double* upper;
  std::size_t n;
};

// The elimination of A shared by every track of a step: the multiplier w_i of
// row i and the eliminated diagonal (pivot) of every row.
struct Elimination {
  double* multiplier;
  double* pivot;
};

namespace detail {

inline bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// One Crank-Nicolson step on K tracks in place. The product B·V is fused with
// the forward elimination (row i of the product needs V_{i−1}, V_i, V_{i+1},
// so V_i can be overwritten by the eliminated right-hand side as soon as it
// is formed, keeping the two originals in registers), then back substitution
// runs in place. With Factor, the pass also eliminates A and stores the
// multipliers and pivots for the step's further tracks.
//
// Every value is computed with exactly the operations of the recipe at the
// top of this file, in the same order. With Addend, row i of each track's
// right-hand side gains addends[k][i] after its product, before the
// elimination (the recipe's R = B·V + a); without it the code is the recipe's.
template <int K, bool Factor, bool Addend = false>
inline void crank_nicolson_pass(const ExplicitRows& b, const Elimination& e, double* const* tracks,
                                const double* const* addends = nullptr) {
  const std::size_t n = b.n;
  const double* lower = b.lower;
  const double* diag = b.diag;
  const double* upper = b.upper;
  double* multiplier = e.multiplier;
  double* pivot = e.pivot;

  double* v[K];
  double prev[K];  // original V_{i-1}
  double cur[K];   // original V_i
  double r[K];     // eliminated right-hand side of row i-1
  const double* a[K];
  for (int k = 0; k < K; ++k) {
    v[k] = tracks[k];
    a[k] = Addend ? addends[k] : nullptr;
    prev[k] = v[k][0];
    cur[k] = v[k][1];
    r[k] = diag[0] * prev[k] + upper[0] * cur[k];
    if constexpr (Addend) r[k] = r[k] + a[k][0];
    v[k][0] = r[k];
  }
  if constexpr (Factor) pivot[0] = -2.0 - diag[0];

  // Where rows repeat (a model whose coefficients do not depend on the
  // node), the elimination settles on a fixed point: once a row and its
  // predecessor's pivot are bit for bit those of the row before, the row's
  // multiplier and pivot are too, and the division chain can be skipped
  // without changing a bit.
  bool settled = false;
  double settled_w = 0.0;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    double w;
    if constexpr (Factor) {
      if (settled) {
        w = settled_w;
        pivot[i] = pivot[i - 1];
      } else {
        w = -lower[i] / pivot[i - 1];
        pivot[i] = (-2.0 - diag[i]) - w * -upper[i - 1];
        settled_w = w;
        settled = same_bits(pivot[i], pivot[i - 1]);
      }
      settled = settled && same_bits(lower[i + 1], lower[i]) && same_bits(diag[i + 1], diag[i]) &&
                same_bits(upper[i], upper[i - 1]);
      multiplier[i] = w;
    } else {
      w = multiplier[i];
    }
    const double l = lower[i];
    const double d = diag[i];
    const double u = upper[i];
    for (int k = 0; k < K; ++k) {
      const double next = v[k][i + 1];
      double product = l * prev[k] + d * cur[k] + u * next;
      if constexpr (Addend) product = product + a[k][i];
      const double ri = product - w * r[k];
      v[k][i] = ri;
      r[k] = ri;
      prev[k] = cur[k];
      cur[k] = next;
    }
  }

  const std::size_t last = n - 1;
  double w;
  if constexpr (Factor) {
    w = -lower[last] / pivot[last - 1];
    pivot[last] = (-2.0 - diag[last]) - w * -upper[last - 1];
    multiplier[last] = w;
  } else {
    w = multiplier[last];
  }
  double x[K];
  for (int k = 0; k < K; ++k) {
    double product = lower[last] * prev[k] + diag[last] * cur[k];
    if constexpr (Addend) product = product + a[k][last];
    const double ri = product - w * r[k];
    x[k] = ri / pivot[last];
    v[k][last] = x[k];
  }

  for (std::size_t i = last; i > 0; --i) {
    const double u = -upper[i - 1];
    const double p = pivot[i - 1];
    for (int k = 0; k < K; ++k) {
      x[k] = (v[k][i - 1] - u * x[k]) / p;
      v[k][i - 1] = x[k];
    }
  }
}

template <bool Factor, bool Addend = false>
inline void crank_nicolson_group(const ExplicitRows& b, const Elimination& e, double* const* tracks, std::size_t count,
                                 const double* const* addends = nullptr) {
  switch (count) {
    case 1: crank_nicolson_pass<1, Factor, Addend>(b, e, tracks, addends); break;
    case 2: crank_nicolson_pass<2, Factor, Addend>(b, e, tracks, addends); break;
    case 3: crank_nicolson_pass<3, Factor, Addend>(b, e, tracks, addends); break;
    default: crank_nicolson_pass<4, Factor, Addend>(b, e, tracks, addends); break;
  }
}

}  // namespace detail

// Solves A·V' = B·V in place for every track (each `b.n` contiguous values).
// The first group of up to four tracks eliminates A while it sweeps; the
// rest reuse the multipliers and pivots, and each group of four shares the
// loads and hides the latency of the two recurrences.
inline void crank_nicolson_step(const ExplicitRows& b, const Elimination& e, double* const* tracks,
                                std::size_t count) {
  constexpr std::size_t kGroup = 4;
  if (count == 0) return;
  std::size_t first = count < kGroup ? count : kGroup;
  detail::crank_nicolson_group<true>(b, e, tracks, first);
  for (std::size_t start = first; start < count; start += kGroup) {
    const std::size_t left = count - start;
    detail::crank_nicolson_group<false>(b, e, tracks + start, left < kGroup ? left : kGroup);
  }
}

// The same step with a right-hand side B·V + a: addends[k] holds `b.n`
// values added to track k's product row by row (a zero vector for a track
// without one).
inline void crank_nicolson_step_with(const ExplicitRows& b, const Elimination& e, double* const* tracks,
                                     const double* const* addends, std::size_t count) {
  constexpr std::size_t kGroup = 4;
  if (count == 0) return;
  std::size_t first = count < kGroup ? count : kGroup;
  detail::crank_nicolson_group<true, true>(b, e, tracks, first, addends);
  for (std::size_t start = first; start < count; start += kGroup) {
    const std::size_t left = count - start;
    detail::crank_nicolson_group<false, true>(b, e, tracks + start, left < kGroup ? left : kGroup, addends + start);
  }
}

}  // namespace morvik::fd
