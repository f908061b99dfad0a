// The per-event store between the two passes: the valuation pass leaves one
// node per row, settlement takes them back out from the last row to the
// first. Nodes own their vectors, and popping moves them out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/value_vector.hpp"

namespace morvik {

namespace node {
struct Pending {};
// Apply the event's op to its track with this amount.
struct Amount {
  ValueVector amount;
};
// Apply the event's op with the current value of another track.
struct TrackRef {
  std::uint64_t track;
};
// The op names a condition: blend the track between its continuation and the
// amount. Kept behind a pointer: it is rare next to plain amounts, and inline
// it would make every node of a long contract a third larger.
struct Conditional {
  struct Values {
    ValueVector amount;
    ValueVector condition;
  };
  std::unique_ptr<Values> values;
};
}  // namespace node

using EventNode = std::variant<node::Pending, node::Amount, node::TrackRef, node::Conditional>;

class EventGraph {
 public:
  // One Pending node per event.
  explicit EventGraph(std::size_t event_count) : nodes_(event_count) {}

  // Replaces the node of event i (i below the graph's length).
  void set_node(std::size_t i, EventNode node) { nodes_[i] = std::move(node); }
  // The node of event i, in place (i below the graph's length).
  EventNode& node_at(std::size_t i) { return nodes_[i]; }

  // Removes the last node; its event index is the length after the removal.
  // "Empty Event Graph" when nothing is left.
  Result<std::pair<std::size_t, EventNode>> pop_node();

  std::size_t size() const { return nodes_.size(); }

 private:
  std::vector<EventNode> nodes_;
};

}  // namespace morvik
