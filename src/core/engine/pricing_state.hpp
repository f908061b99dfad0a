// The state of one valuation run: the per-event nodes, the snaps recorded so
// far, the ledger that settlement fills, and the running discount.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/ledger/event_graph.hpp"
#include "core/ledger/ledger.hpp"
#include "core/named_map.hpp"
#include "core/value_vector.hpp"

namespace morvik {

// A snapper's output as the valuation pass keeps it. Where the pass knows
// how often later rows read the value (after the last write of its name),
// it counts the reads down and the last one takes the buffer instead of a
// copy; a counted snap at 0 is spent, its buffer gone.
struct Snap {
  static constexpr std::uint64_t kUncounted = UINT64_MAX;
  ValueVector value;
  std::uint64_t reads_left = kUncounted;
};

using SnapMap = std::unordered_map<std::string, Snap, NameHash, std::equal_to<>>;

struct PricingState {
  PricingState(std::size_t event_count, std::size_t width)
      : graph(event_count), ledger(width), discount(1.0) {}

  EventGraph graph;
  SnapMap snaps;
  Ledger ledger;
  ValueVector discount;
  // With cashflows recorded and `+` rows summed as they come: the rows' own
  // amounts, by row (empty where the row's node already holds it), for
  // settlement to record where the rows would have settled one by one.
  std::vector<ValueVector> own_amounts;
};

}  // namespace morvik
