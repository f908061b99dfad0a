// The backward time loop of one grid run. The grid time moves down a fixed
// ladder of regular steps below the start time and stops exactly at every
// requested time (the events' times, then the pricing time), so an event is
// applied to values standing at its own time. Each step is one
// Crank-Nicolson step of the tracks it is given.
#pragma once

#include <cstdint>
#include <span>

#include "core/error.hpp"
#include "core/fd/crank_nicolson.hpp"
#include "core/fd/mesher.hpp"
#include "core/fd/operator.hpp"

namespace morvik::fd {

class Rollback {
 public:
  // The grid time starts at `start_ms`; the ladder's rungs are start − k·dt
  // (dt ≥ 1 ms), saturating at the earliest representable time.
  Rollback(const Mesher& mesher, const FdOperator& op, std::int64_t start_ms, std::int64_t dt_ms);

  std::int64_t time() const { return time_; }

  // Rolls the tracks from the grid time down to `stop_ms`: one step to every
  // rung above it, then one onto it. Steps shorter than 1e-10 years (a target
  // at or after the grid time, or at most 3 ms earlier) are skipped. A stop at
  // or after the grid time leaves everything as it is. `addends[k]` (null,
  // or no span, for none) is added to track k's right-hand side in the step
  // onto the stop (see CrankNicolson::step).
  Result<void> roll_to(std::int64_t stop_ms, std::span<double* const> tracks,
                       std::span<const double* const> addends = {});

  // The length in years of the step roll_to(stop_ms) would take when it is a
  // single step (no rung between the grid time and the stop); 0 when it
  // would take none or several.
  double single_step(std::int64_t stop_ms) const;

 private:
  Result<void> step_to(std::int64_t to_ms, std::span<double* const> tracks,
                                   const double* const* addends = nullptr);

  const Mesher& mesher_;
  const FdOperator& op_;
  CrankNicolson scheme_;
  std::int64_t time_;
  std::int64_t rung_;  // the next rung below the grid time
  std::int64_t dt_;
};

}  // namespace morvik::fd
