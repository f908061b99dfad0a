// The Crank-Nicolson scheme: one step of every given track from one time
// back to an earlier one, the operator's B and the fused product-and-solve
// of tridiagonal.hpp over buffers sized once per run.
#pragma once

#include <cstdint>
#include <vector>

#include "core/error.hpp"
#include "core/fd/mesher.hpp"
#include "core/fd/operator.hpp"

namespace morvik::fd {

class CrankNicolson {
 public:
  explicit CrankNicolson(std::size_t nodes)
      : lower_(nodes), diag_(nodes), upper_(nodes), multiplier_(nodes), pivot_(nodes) {}

  // Solves A·V(to) = B·V(from) in place for each of the `count` tracks (each
  // mesher.size() contiguous values). The operator is asked for B even when
  // there is no track, so a market that cannot step fails the same way
  // whatever the contract. On failure no track is touched.
  Result<void> step(const FdOperator& op, const Mesher& mesher, std::int64_t from_ms,
                                std::int64_t to_ms, double* const* tracks, std::size_t count);
  // The same with A·V(to) = B·V(from) + a: addends[k] (mesher.size()
  // values, or null for none) is added to track k's right-hand side.
  // Without any addend this is exactly the step above.
  Result<void> step(const FdOperator& op, const Mesher& mesher, std::int64_t from_ms,
                                std::int64_t to_ms, double* const* tracks, const double* const* addends,
                                std::size_t count);

 private:
  // B's diagonals and A's elimination.
  std::vector<double> lower_, diag_, upper_, multiplier_, pivot_;
  // For steps with addends: zeros standing in for a track without one, and
  // the addend of every track of the step.
  std::vector<double> zeros_;
  std::vector<const double*> addends_;
};

}  // namespace morvik::fd
