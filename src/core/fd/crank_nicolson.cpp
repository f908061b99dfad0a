#include "core/fd/crank_nicolson.hpp"

#include "core/fd/tridiagonal.hpp"

namespace morvik::fd {

Result<void> CrankNicolson::step(const FdOperator& op, const Mesher& mesher, std::int64_t from_ms,
                                             std::int64_t to_ms, double* const* tracks, std::size_t count) {
  ExplicitRows rows{lower_.data(), diag_.data(), upper_.data(), mesher.size()};
  MORVIK_TRY(op.explicit_rows(from_ms, to_ms, mesher, rows));
  crank_nicolson_step(rows, Elimination{multiplier_.data(), pivot_.data()}, tracks, count);
  return {};
}

}  // namespace morvik::fd
