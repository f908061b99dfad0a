// The parsed FD block: grid size, half-width, regular step and pricing time.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.hpp"
#include "core/flags.hpp"
#include "core/market/dataset.hpp"
#include "core/value_vector.hpp"

namespace morvik::fd {

// How the grid takes a choice (Max or Min) row. AtDates (FD key EXERCISE
// absent or "DATES"): at the row's time, on the values the step onto it gave
// (the choice is exercisable at its dates only). Continuous ("CONTINUOUS"):
// where a track's choice rows stand on consecutive stops one step apart,
// they stand for exercise at every instant between, and each step between
// them is solved with the choice by operator splitting (see backward_run.cpp).
enum class Exercise { AtDates, Continuous };
Result<Exercise> parse_exercise(std::string_view text);

struct FdSettings {
  Dataset dataset;
  std::uint64_t n_x = 0;        // intervals on each side of the centre node
  double max_x = 0.0;           // centre-to-edge distance in the grid coordinate
  double timestep = 0.0;        // regular step, years of 365 days
  std::int64_t pricing_ts = 0;  // milliseconds
  Flags flags = 0;
  // Refuse a run whose node-steps (nodes × the steps each track is rolled)
  // pass this (FD key MAX_NODE_STEPS): real runs near the limit take
  // minutes; absurd times or steps give counts many times above it.
  std::uint64_t max_node_steps = kDefaultMaxNodeSteps;
  static constexpr std::uint64_t kDefaultMaxNodeSteps = 100'000'000'000ULL;
  Exercise exercise = Exercise::AtDates;
};

// One rollback step from grid time T back to the earlier time a: both ends as
// year fractions from the pricing time, its length, and the discount curve's
// forward rate over it (which both models discount with).
struct StepSpan {
  double tau_a;
  double tau_t;
  double delta;
  double phi;
};
Result<StepSpan> step_span(const FdSettings& settings, std::int64_t from_ms, std::int64_t to_ms);

// `quantity` units of asset `name` valued at its forward for event time t_ms:
// one value that the ledger applies to every node.
Result<ValueVector> forward_amount(const FdSettings& settings, std::string_view name, std::int64_t t_ms,
                                               double quantity);

// TIMESTEP in milliseconds: truncated toward zero, saturated at the 64-bit
// limits, NaN giving 0.
std::int64_t timestep_millis(double timestep_years);

// The grid and the ladder need N_X ≥ 1, a positive finite MAX_X and a step of
// at least one millisecond; anything else would give a one-node grid, a zero
// or NaN spacing, or a ladder that never moves. Returns the first violation.
Result<void> check_grid_settings(std::uint64_t n_x, double max_x, double timestep);

}  // namespace morvik::fd
