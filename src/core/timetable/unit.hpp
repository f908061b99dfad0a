// The unit of an event: what its quantity counts.
#pragma once

#include <cstdint>
#include <string>

namespace morvik {

// (Batches are refused when the expressions are read, so no unit is one.)
enum class UnitKind : std::uint8_t { Track, Asset, Empty, Snapper, Snap, Phrase };

struct Unit {
  UnitKind kind = UnitKind::Empty;
  std::uint64_t track = 0;  // for Track
  std::string name;         // for every named kind

  // "Track(2)", "Asset(USD)", "<none>", "Snapper(s)", "Snap(x)", "Phrase(p)".
  std::string text() const;
};

}  // namespace morvik
