// The parsed FD block: grid size, half-width, regular step and pricing time.
#pragma once

#include <cstdint>

#include "core/error.hpp"
#include "core/flags.hpp"
#include "core/market/dataset.hpp"

namespace morvik::fd {

struct FdSettings {
  Dataset dataset;
  std::uint64_t n_x = 0;        // intervals on each side of the centre node
  double max_x = 0.0;           // centre-to-edge distance in the grid coordinate
  std::uint64_t node_count = 0; // 2·n_x + 1
  double timestep = 0.0;        // regular step, years of 365 days
  std::int64_t pricing_ts = 0;  // milliseconds
  Flags flags = 0;
};

// TIMESTEP in milliseconds: truncated toward zero, saturated at the 64-bit
// limits, NaN giving 0.
std::int64_t timestep_millis(double timestep_years);

// The grid and the ladder need N_X ≥ 1, a positive finite MAX_X and a step of
// at least one millisecond; anything else would give a one-node grid, a zero
// or NaN spacing, or a ladder that never moves. Returns the first violation.
Result<void, InputError> check_grid_settings(std::uint64_t n_x, double max_x, double timestep);

}  // namespace morvik::fd
