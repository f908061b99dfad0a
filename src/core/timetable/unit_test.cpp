/*
 * Checks the rendered text for four of the unit kinds, among them the default unit, which is
 * Empty.
 */
#include "core/timetable/unit.hpp"

#include "doctest.h"

namespace morvik {
namespace {

TEST_CASE("unit texts") {
  CHECK(Unit{UnitKind::Track, 2, {}}.text() == "Track(2)");
  CHECK(Unit{UnitKind::Asset, 0, "USD"}.text() == "Asset(USD)");
  CHECK(Unit{}.text() == "<none>");
  CHECK(Unit{UnitKind::Phrase, 0, "p"}.text() == "Phrase(p)");
}

}  // namespace
}  // namespace morvik
