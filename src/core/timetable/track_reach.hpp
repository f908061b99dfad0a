// Which rows refer to each track, as their track or as their unit. The grid
// rolls a track back only between the latest of those rows (where the track
// is written first, going backwards) and the earliest (below it nothing reads
// the track again); the work bound counts the same span, so the two agree.
// Settlement hands a track-valued row at the earliest of them the track's
// values instead of a copy, for the same reason.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/timetable/timetable.hpp"

namespace morvik {

struct TrackReach {
  static constexpr std::size_t kNever = static_cast<std::size_t>(-1);
  std::vector<std::size_t> earliest;  // by track: the lowest row that refers to it, kNever if none
  std::vector<std::size_t> latest;    // by track: the highest such row, kNever if none

  // Whether row `row` or an earlier one still refers to `track`.
  bool read_at_or_below(std::uint64_t track, std::size_t row) const {
    return track < earliest.size() && earliest[track] <= row;
  }
};

// Rows whose track or unit cannot be read are left out: such a row fails
// when it is applied, before any earlier row is.
TrackReach track_reach(const Timetable& timetable);

}  // namespace morvik
