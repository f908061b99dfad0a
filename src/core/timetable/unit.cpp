/*
 * Turns a unit into its display text, the kind deciding whether the track number, the name or
 * neither is printed.
 */
#include "core/timetable/unit.hpp"

namespace morvik {

std::string Unit::text() const {
  switch (kind) {
    case UnitKind::Track: return "Track(" + std::to_string(track) + ")";
    case UnitKind::Asset: return "Asset(" + name + ")";
    case UnitKind::Empty: return "<none>";
    case UnitKind::Snapper: return "Snapper(" + name + ")";
    case UnitKind::Snap: return "Snap(" + name + ")";
    case UnitKind::Phrase: return "Phrase(" + name + ")";
  }
  // Reached only by a value outside the enumeration.
  return {};
}

}  // namespace morvik
