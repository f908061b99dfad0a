// The one place that sorts a row's unit by kind, for every engine. The engine
// says what each kind means to it through a handler; what all engines share
// (an unreadable unit key, a row without a unit) is decided here, in the same
// words for all.
//
// A handler has `track(std::uint64_t)`, `asset(name)`, `snapper(name)`,
// `snap(name)`, `phrase(name)` and `unknown()` (a name found in no
// dictionary; engines word it differently), all returning the same
// Result<T>.
#pragma once

#include <cstddef>

#include "core/error.hpp"
#include "core/timetable/timetable.hpp"

namespace morvik {

template <class Handler>
auto dispatch_unit(const Timetable& timetable, std::size_t row, Handler&& handler)
    -> decltype(handler.unknown()) {
  auto unit_or = timetable.event_unit(row);
  MORVIK_TRY(unit_or);
  const Unit* unit = *unit_or;
  if (unit == nullptr) return fail(engine_error::event_spec("Missing Unit Name"));
  switch (unit->kind) {
    case UnitKind::Track: return handler.track(unit->track);
    case UnitKind::Asset: return handler.asset(unit->name);
    case UnitKind::Snapper: return handler.snapper(unit->name);
    case UnitKind::Snap: return handler.snap(unit->name);
    case UnitKind::Phrase: return handler.phrase(unit->name);
    case UnitKind::Empty: break;
  }
  return handler.unknown();
}

}  // namespace morvik
