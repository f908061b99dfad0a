/*
 * One pass over the events in ascending row order widens, per track, the lowest and highest row
 * that names it as track or unit.
 */
#include "core/timetable/track_reach.hpp"

#include <algorithm>

namespace morvik {

TrackReach track_reach(const Timetable& timetable) {
  TrackReach reach;
  const auto refer = [&reach](std::uint64_t track, std::size_t row) {
    if (track >= reach.earliest.size()) {
      reach.earliest.resize(track + 1, TrackReach::kNever);
      reach.latest.resize(track + 1, TrackReach::kNever);
    }
    reach.earliest[track] = std::min(reach.earliest[track], row);
    // kNever is the largest size_t, so min above replaces it unaided; no row could exceed it here,
    // so it needs its own test.
    if (reach.latest[track] == TrackReach::kNever || row > reach.latest[track]) reach.latest[track] = row;
  };
  for (std::size_t i = 0; i < timetable.event_count(); ++i) {
    if (auto track = timetable.event_track(i)) refer(*track, i);
    if (auto unit = timetable.event_unit(i); unit && *unit != nullptr && (*unit)->kind == UnitKind::Track) {
      refer((*unit)->track, i);
    }
  }
  return reach;
}

}  // namespace morvik
