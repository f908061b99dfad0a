/*
 * Checks polynomial regression from the basis up to the blocked solve. Matrices are flat vectors
 * stored column after column, so entry (row i, column j) sits at j * rows + i. The first case pins
 * the basis size and column layout; the others build their columns by hand and fit them with a
 * direct solve or a QR accumulator. Both fits include a duplicated column, to pin how rank
 * deficiency is reported and which coefficients become zero.
 */
#include "core/engine/regression.hpp"

#include <cmath>
#include <cstdint>
#include <vector>

#include "doctest.h"

namespace morvik {
namespace {

TEST_CASE("the basis holds every monomial of total degree up to the degree, constant first") {
  // The count is C(variables + degree, degree): C(4, 3) = 4 here, then C(5, 3) = 10 and C(5, 2) =
  // 10.
  CHECK(polynomial_basis_size(1, 3) == 4);
  CHECK(polynomial_basis_size(2, 3) == 10);
  CHECK(polynomial_basis_size(3, 2) == 10);
  // The true count does not fit in 64 bits, so the size must saturate at the maximum instead of
  // wrapping to a small number.
  CHECK(polynomial_basis_size(1ULL << 40, 1ULL << 40) == UINT64_MAX);

  const PolynomialBasis basis(1, 2);
  REQUIRE(basis.size() == 3);
  const std::vector<double> z{2.0, 3.0};
  std::vector<double> columns(basis.size() * z.size());
  basis.fill(z.data(), z.size(), columns.data());
  CHECK(columns == std::vector<double>{1, 1, 2, 3, 4, 9});

  const PolynomialBasis two(2, 2);
  std::vector<double> zz{2.0, 5.0};  // one row: x = 2, y = 5
  std::vector<double> out(two.size());
  two.fill(zz.data(), 1, out.data());
  // 1, x, y, and the three products of degree 2 in some graded order.
  CHECK(out[0] == 1.0);
  // Summing x² = 4, xy = 10 and y² = 25 to 39 keeps the check independent of their order within
  // the degree.
  double degree2 = 0.0;
  for (std::size_t j = 3; j < out.size(); ++j) degree2 += out[j];
  CHECK(degree2 == doctest::Approx(4.0 + 10.0 + 25.0));
}

TEST_CASE("least squares recovers an exact polynomial and leaves a repeated column at zero") {
  const std::size_t rows = 50;
  std::vector<double> a(rows * 4), y(rows), beta(4);
  for (std::size_t i = 0; i < rows; ++i) {
    const double x = -1.0 + 2.0 * static_cast<double>(i) / (rows - 1);
    a[i] = 1.0;
    a[rows + i] = x;
    a[2 * rows + i] = x * x;
    a[3 * rows + i] = x;  // repeats column 1: no information of its own
    y[i] = 1.0 + 2.0 * x + 3.0 * x * x;
  }
  LeastSquaresWork work;
  const std::size_t rank = least_squares(a.data(), rows, 4, y.data(), beta.data(), work);
  CHECK(rank == 3);
  CHECK(beta[0] == doctest::Approx(1.0).epsilon(1e-12));
  CHECK(beta[1] + beta[3] == doctest::Approx(2.0).epsilon(1e-12));
  CHECK(beta[2] == doctest::Approx(3.0).epsilon(1e-12));
  // An exact comparison: the dropped column's coefficient must be zero itself, not merely tiny.
  CHECK((beta[1] == 0.0 || beta[3] == 0.0));
}

TEST_CASE("the blocked QR gives the same fit as one solve over all rows, folded in one or apart and merged") {
  // A fourth column repeats the second: the blocks' factors must still tell
  // the solve that it carries nothing new.
  const std::size_t rows = 1001, cols = 4;  // the last block ends off the lanes
  std::vector<double> a(rows * cols), y(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    const double x = std::sin(static_cast<double>(i));
    a[i] = 1.0;
    a[rows + i] = x;
    a[2 * rows + i] = x * x;
    a[3 * rows + i] = x;
    // The cosine term lies outside the basis, so the residual is nonzero and the two routes must
    // agree on a real least-squares fit.
    y[i] = 0.5 - x + 0.25 * x * x + 1e-3 * std::cos(3.0 * static_cast<double>(i));
  }
  // Column-major storage makes the first 3 * rows entries exactly the three independent columns,
  // giving a full-rank reference.
  std::vector<double> a_whole(a.begin(), a.begin() + 3 * rows), y_whole = y, beta_whole(3);
  LeastSquaresWork work;
  REQUIRE(least_squares(a_whole.data(), rows, 3, y_whole.data(), beta_whole.data(), work) == 3);

  for (bool merged : {false, true}) {
    CAPTURE(merged);
    QrAccumulator qr, part;
    qr.reset(cols);
    // 1001 rows split into three blocks of 256 and a last one of 233.
    const std::size_t block = 256;
    std::vector<double> chunk, ychunk;
    for (std::size_t start = 0; start < rows; start += block) {
      const std::size_t n = std::min(block, rows - start);
      chunk.assign(n * cols, 0.0);
      // Repacks the block because its column stride is n, not rows.
      for (std::size_t j = 0; j < cols; ++j)
        for (std::size_t i = 0; i < n; ++i) chunk[j * n + i] = a[j * rows + start + i];
      ychunk.assign(y.begin() + static_cast<std::ptrdiff_t>(start),
                    y.begin() + static_cast<std::ptrdiff_t>(start + n));
      if (!merged) {
        qr.add(chunk.data(), n, ychunk.data());
        continue;
      }
      // Starting afresh for each block keeps earlier rows from being merged twice.
      part.reset(cols);
      part.add(chunk.data(), n, ychunk.data());
      qr.merge(part);
    }
    std::vector<double> beta(cols);
    REQUIRE(qr.solve(beta.data(), work) == 3);
    // Either copy of x takes the whole coefficient, the other none.
    CHECK(beta[0] == doctest::Approx(beta_whole[0]).epsilon(1e-10));
    CHECK(beta[1] + beta[3] == doctest::Approx(beta_whole[1]).epsilon(1e-10));
    CHECK(beta[1] * beta[3] == 0.0);
    CHECK(beta[2] == doctest::Approx(beta_whole[2]).epsilon(1e-10));
  }
}

}  // namespace
}  // namespace morvik
