// Refusing, before a run starts, work that cannot finish or cannot fit: a
// grid whose steps × nodes × tracks pass a limit (absurd event times or
// TIMESTEP would otherwise run for hours or days), and a run whose vectors
// and statistics records need more memory than the process can have.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/fd/fd_settings.hpp"
#include "core/flags.hpp"
#include "core/timetable/timetable.hpp"

namespace morvik {

// The grid's work, counted without building the ladder: a step per TIMESTEP
// rung from the last row's time down to the earliest of the row times and
// PRICING_TS, plus one stop at every row and one at PRICING_TS; each track
// counts only the steps it is rolled (an upper bound, exact for the rungs).
struct GridWork {
  long double steps = 0;
  std::uint64_t nodes = 0;
  std::uint64_t tracks = 0;
  long double track_steps = 0;  // Σ over tracks of the steps each is rolled
  long double node_steps() const { return track_steps * static_cast<long double>(nodes); }
};
GridWork grid_work(const fd::FdSettings& settings, const Timetable& timetable);

// The longest span, in 365-day years, from the latest row down to the
// earliest row or PRICING_TS that a grid rolls back over.
inline constexpr std::int64_t kMaxGridYears = 1000;

// Fails when the grid's node-steps pass settings.max_node_steps (the text
// gives the step count and how to lift the limit), or when its ladder spans
// more than kMaxGridYears (the text gives the span and its two ends).
Result<void> check_grid_work(const fd::FdSettings& settings, const Timetable& timetable);

// Fails when a run of `width` paths (the driver's engines) or nodes (the
// grids) would not fit in memory_budget_bytes(), counting the contract's rows
// and tracks and the records FLAGS asks for. `regressors`: the run decides
// its choice rows by regression on that many named values, which it keeps
// per choice row until settlement.
Result<void> check_paths_fit(std::string_view key, std::uint64_t width, const Timetable& timetable,
                                         Flags flags, std::optional<std::uint64_t> regressors = std::nullopt);
Result<void> check_grid_fits(const fd::FdSettings& settings, const Timetable& timetable);

}  // namespace morvik
