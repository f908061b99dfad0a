/*
 * Moves a set of tracks back one step: the operator fills the member diagonals, then the
 * tridiagonal kernel solves in place. Successive calls overwrite the same buffers, so one object
 * cannot run two steps at once.
 */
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

Result<void> CrankNicolson::step(const FdOperator& op, const Mesher& mesher, std::int64_t from_ms,
                                             std::int64_t to_ms, double* const* tracks, const double* const* addends,
                                             std::size_t count) {
  bool any = false;
  for (std::size_t k = 0; k < count && addends != nullptr; ++k) any = any || addends[k] != nullptr;
  // Steps without addends take the plain kernel, so passing only nulls gives the same bits as the
  // other overload.
  if (!any) return step(op, mesher, from_ms, to_ms, tracks, count);
  ExplicitRows rows{lower_.data(), diag_.data(), upper_.data(), mesher.size()};
  MORVIK_TRY(op.explicit_rows(from_ms, to_ms, mesher, rows));
  if (zeros_.size() != mesher.size()) zeros_.assign(mesher.size(), 0.0);
  addends_.resize(count);
  // The kernel gets a readable array for each track, so a null becomes the shared zeros: addends
  // {a, null} reach it as {a, zeros}.
  for (std::size_t k = 0; k < count; ++k) addends_[k] = addends[k] != nullptr ? addends[k] : zeros_.data();
  crank_nicolson_step_with(rows, Elimination{multiplier_.data(), pivot_.data()}, tracks, addends_.data(), count);
  return {};
}

}  // namespace morvik::fd
