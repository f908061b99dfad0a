/*
 * Checks on a two-event graph that popping starts at index 1 with an untouched, still Pending
 * slot, then yields the stored TrackRef, then an error.
 */
#include "core/ledger/event_graph.hpp"

#include "doctest.h"

namespace morvik {
namespace {

TEST_CASE("nodes come back from the last event to the first, then the graph is empty") {
  EventGraph g(2);
  g.set_node(0, node::TrackRef{7});
  auto last = g.pop_node();
  REQUIRE(last);
  CHECK(last->first == 1);
  CHECK(std::holds_alternative<node::Pending>(last->second));
  auto first = g.pop_node();
  REQUIRE(first);
  CHECK(std::get<node::TrackRef>(first->second).track == 7);
  CHECK(g.pop_node().error().render() == "Empty Event Graph");
}

}  // namespace
}  // namespace morvik
