/*
 * Builds small timetables from literal rows and checks how they read back: what each unit name
 * resolved to, how an event renders as text, and how a bad column is refused. Rows pass through
 * the shared fixtures, except in the last case, which alters the columns before calling
 * build_timetable itself.
 */
#include "core/timetable/timetable.hpp"

#include "doctest.h"
#include "fixtures.hpp"

namespace morvik {
namespace {

using testing::Row;
using testing::timetable_of;

TEST_CASE("units resolve against tracks, snapper outputs and phrases, a later kind winning") {
  ExpressionMaps maps;
  maps.phrases.insert_or_replace("p", testing::expression({}, [](auto) { return Result<std::vector<ValueVector>>{}; }));
  // One entry supplies two names: "s" is the snapper and "x" its output, so rows 3 and 4 resolve
  // to different kinds.
  maps.snappers.insert_or_replace("s", Snapper{{"x"}, testing::expression({}, [](auto) {
                                                 return Result<std::vector<ValueVector>>{};
                                               })});
  // Row 0 uses "b" as a unit before row 1 introduces it as a track, so resolving it to Track(1)
  // needs the tracks of later rows too.
  const Timetable t = timetable_of({{0, "a", "+", 1.0, "b"},
                                    {0, "b", ">", 2.0, "USD"},
                                    {0, "a", "+", 1.0, "p"},
                                    {0, "a", "+", 1.0, "s"},
                                    {0, "a", "+", 1.0, "x"}},
                                   std::move(maps));
  const auto kind = [&](std::size_t i) { return (*t.event_unit(i))->text(); };
  CHECK(kind(0) == "Track(1)");
  CHECK(kind(1) == "Asset(USD)");
  CHECK(kind(2) == "Phrase(p)");
  CHECK(kind(3) == "Snapper(s)");
  CHECK(kind(4) == "Snap(x)");
  CHECK(t.event_op(1)->kind == OpKind::Max);
  CHECK(*t.event_track(1) == 1);
  CHECK(*t.event_quantity(1) == 2.0);
}

TEST_CASE("the event text names every field") {
  const Timetable t = timetable_of({{testing::kYear, "leg", "+", 1.5, "USD"}});
  CHECK(t.event_text(0) ==
        "#0: track: \"Track(0)\", time: Single(1971-01-01T00:00:00Z), op: +, qty: 1.5, unit: \"Asset(USD)\"");
}

TEST_CASE("dictionaries that are not text are refused with the column named") {
  EventColumns c = testing::columns_of({{0, "a", "+", 1.0, "USD"}});
  // Only the flag changes; the dictionary still holds "+", so the refusal must come from the
  // declared type.
  c.op.dictionary.is_utf8 = false;
  const auto t = build_timetable(std::move(c), {});
  REQUIRE_FALSE(t);
  CHECK(t.error().render() == "Error in ops column, expected strings");
}

}  // namespace
}  // namespace morvik
