/*
 * Takes event nodes off the back of the vector, so the shrunken length is the popped index.
 */
#include "core/ledger/event_graph.hpp"

namespace morvik {

Result<std::pair<std::size_t, EventNode>> EventGraph::pop_node() {
  if (nodes_.empty()) return fail(Error("Empty Event Graph"));
  EventNode node = std::move(nodes_.back());
  nodes_.pop_back();
  return std::pair<std::size_t, EventNode>(nodes_.size(), std::move(node));
}

}  // namespace morvik
