// A model's discretised equation: B's three diagonals for one Crank-Nicolson
// step (see tridiagonal.hpp for how A follows from B). One virtual call per
// step; the per-node work runs inside the operator's own loop.
#pragma once

#include <cstdint>

#include "core/error.hpp"
#include "core/fd/mesher.hpp"
#include "core/fd/tridiagonal.hpp"

namespace morvik::fd {

class FdOperator {
 public:
  virtual ~FdOperator() = default;

  // Fills B's diagonals (rows.n = mesher.size()) for the step from grid time
  // `from_ms` back to the earlier `to_ms`.
  virtual Result<void> explicit_rows(std::int64_t from_ms, std::int64_t to_ms, const Mesher& mesher,
                                                 ExplicitRows& rows) const = 0;
};

}  // namespace morvik::fd
