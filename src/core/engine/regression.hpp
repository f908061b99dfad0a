// Least squares for regression choices: a polynomial basis over standardised
// variables, and a Householder QR with column pivoting that leaves columns
// without information out instead of dividing by a tiny pivot.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace morvik {

// The monomials of total degree at most `degree` in `variables` variables,
// in graded order: term 0 is the constant, and every later term is an
// earlier term (`parent`) times one variable (`variable`), so a column of
// the basis costs one multiplication per path.
class PolynomialBasis {
 public:
  PolynomialBasis() = default;
  PolynomialBasis(std::size_t variables, std::size_t degree);

  std::size_t size() const { return parent_.size(); }
  std::size_t variables() const { return variables_; }
  std::size_t degree() const { return degree_; }
  // Term j is term parents()[j] times variable variables_of_terms()[j].
  const std::uint32_t* parents() const { return parent_.data(); }
  const std::uint32_t* variables_of_terms() const { return variable_.data(); }

  // Columns of `rows` values each, column j at out + j * rows, from the
  // standardised variables (variable v at z + v * rows).
  void fill(const double* z, std::size_t rows, double* out) const;
  // The same with columns (and variables) `stride` values apart.
  void fill(const double* z, std::size_t rows, std::size_t stride, double* out) const;

 private:
  std::size_t variables_ = 0;
  std::size_t degree_ = 0;
  std::vector<std::uint32_t> parent_;
  std::vector<std::uint32_t> variable_;
};

// Number of monomials of total degree <= degree in `variables` variables,
// C(variables + degree, degree), or UINT64_MAX when it does not fit.
std::uint64_t polynomial_basis_size(std::uint64_t variables, std::uint64_t degree);

// Scratch space for least_squares, sized once for the largest problem.
struct LeastSquaresWork {
  std::vector<double> norms;      // remaining column norms
  std::vector<double> original;   // column norms before any reflection
  std::vector<std::uint32_t> perm;
  std::vector<double> r;          // cols x cols, upper triangle
  std::vector<double> qty;        // Q^T y, first cols entries
};

// Minimises |A beta - y| over `rows` rows and `cols` columns, A column-major
// (column j at a + j * rows). A and y are overwritten. A column whose part
// not explained by the columns before it is below `relative_tolerance` of
// its own norm gets coefficient 0 (a constant regressor, or a regressor
// that repeats another). Returns the number of columns used (the rank).
std::size_t least_squares(double* a, std::size_t rows, std::size_t cols, double* y, double* beta,
                          LeastSquaresWork& work, double relative_tolerance = 1e-10);

// The least squares of a tall matrix fed in blocks of rows: each block is
// folded into the triangular factor R (and Q^T y) by Householder
// reflections of [R; block], so the whole matrix is never stored and each
// block is read while it is in cache. The small system R beta = Q^T y is
// then solved by least_squares, whose pivoting finds the columns without
// information (the column norms of R are those of the whole matrix).
class QrAccumulator {
 public:
  void reset(std::size_t cols);
  // `block` is rows x cols, column-major (column j at block + j * rows); it
  // and y[0 .. rows) are overwritten.
  void add(double* block, std::size_t rows, double* y);
  // The same with column j at block + j * stride.
  void add(double* block, std::size_t rows, std::size_t stride, double* y);
  // The rows of another accumulator (of as many columns) folded in: the
  // factor of both blocks of rows together.
  void merge(const QrAccumulator& other);
  std::size_t solve(double* beta, LeastSquaresWork& work, double relative_tolerance = 1e-10);

 private:
  std::size_t cols_ = 0;
  std::vector<double> r_;    // cols x cols, column-major, upper triangle
  std::vector<double> qty_;
  std::vector<double> a_;    // copies for the final solve
  std::vector<double> y_;
};

}  // namespace morvik
