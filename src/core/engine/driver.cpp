#include "core/engine/driver.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include "core/engine/pricing_state.hpp"
#include "core/interrupt.hpp"
#include "core/timetable/row_unit.hpp"
#include "core/text.hpp"

namespace morvik {

namespace {

EngineError length_error(const LengthMismatch& m) { return EngineError::message(m.render()); }

// The valuation pass: the rows in order, forwards in time, each left as one
// node in the graph.
class ValuationPass {
 public:
  ValuationPass(ValuationModel& model, const Timetable& timetable, PricingState& state)
      : model_(model), timetable_(timetable), state_(state) {}

  Result<void, EngineError> run() {
    std::int64_t current_time = model_.start_time();
    const std::size_t n = timetable_.event_count();
    for (std::size_t i = 0; i < n; ++i) {
      if (interrupt_requested(model_.width())) return fail(interrupted_error());
      const auto t = timetable_.event_time(i);
      if (!t) return fail(at_event(i, std::string(model_.null_time_message())));
      if (*t < current_time) {
        return fail(at_event(i, "event time is earlier than the current time " + std::to_string(current_time)));
      }
      current_time = *t;
      // The model decides how its own failures read; they are not wrapped.
      MORVIK_TRY(model_.advance(state_.discount, *t));
      auto node = value_event(i, *t);
      if (!node) return fail(at_event(i, node.error().render()));
      // A node that is still Pending needs no write.
      if (!std::holds_alternative<node::Pending>(*node)) state_.graph.set_node(i, std::move(*node));
    }
    return {};
  }

 private:
  EngineError at_event(std::size_t i, std::string cause) const {
    return EngineError::at_event(timetable_.event_text(i), std::move(cause));
  }

  Result<EventNode, EngineError> value_event(std::size_t i, std::int64_t t) {
    const auto quantity = timetable_.event_quantity(i);
    MORVIK_TRY(quantity, EngineError::op_failed);
    ValueVector amount = scaled_discount(*quantity);

    const auto op = timetable_.event_op(i);
    MORVIK_TRY(op, EngineError::op_failed);
    return dispatch_unit(timetable_, i, UnitNode{*this, *op, amount, t});
  }

  // What each kind of unit makes of the row: a reference to a track, or the
  // amount times the unit's value (an asset, a snap, a phrase); a snapper
  // stores its snaps and leaves the row pending.
  struct UnitNode {
    ValuationPass& pass;
    const Op& op;
    const ValueVector& amount;
    std::int64_t t;

    Result<EventNode, EngineError> track(std::uint64_t k) { return EventNode(node::TrackRef{k}); }
    Result<EventNode, EngineError> asset(const std::string& name) {
      auto value = pass.model_.asset_value(name, t);
      MORVIK_TRY(value);
      return pass.node_for(op, amount, *value, t);
    }
    Result<EventNode, EngineError> snapper(const std::string& name) {
      MORVIK_TRY(pass.run_snapper(name, t));
      return EventNode(node::Pending{});
    }
    Result<EventNode, EngineError> snap(const std::string& name) {
      const auto it = pass.state_.snaps.find(name);
      if (it == pass.state_.snaps.end()) return fail(EngineError::message(fill("Unknown Snap '{}'", {name})));
      return pass.node_for(op, amount, it->second, t);
    }
    Result<EventNode, EngineError> phrase(const std::string& name) {
      const Expression* phrase = pass.timetable_.find_phrase(name);
      if (phrase == nullptr) return fail(EngineError::event_spec(fill("Phrase not found#{}", {name})));
      auto value = pass.phrase_value(name, *phrase, t);
      MORVIK_TRY(value);
      return pass.node_for(op, amount, *value, t);
    }
    Result<EventNode, EngineError> unknown() { return fail(EngineError::message("Unknown Unit")); }
  };

  // discount x quantity, a vector of the discount's length.
  ValueVector scaled_discount(double quantity) const {
    const ValueVector& d = state_.discount;
    if (d.size() == 1) return ValueVector(d[0] * quantity);
    ValueVector out = ValueVector::uninitialized(d.size());
    const double* src = d.data();
    double* dst = out.data();
    for (std::size_t k = 0; k < d.size(); ++k) dst[k] = src[k] * quantity;
    return out;
  }

  // A named op makes the event conditional on the value of that name; every
  // other op settles the amount itself.
  Result<EventNode, EngineError> node_for(Op op, const ValueVector& amount, const ValueVector& unit_value,
                                          std::int64_t t) {
    auto product = multiply(amount, unit_value);
    MORVIK_TRY(product, length_error);
    if (op.kind == OpKind::Named) {
      auto condition = value_of_name(op.name, t);
      MORVIK_TRY(condition);
      return EventNode(node::Conditional{
          std::make_unique<node::Conditional::Values>(std::move(*product), std::move(*condition))});
    }
    return EventNode(node::Amount{std::move(*product)});
  }

  // A phrase of that name, else a snap, else the model's asset.
  Result<ValueVector, EngineError> value_of_name(std::string_view name, std::int64_t t) {
    if (const Expression* phrase = timetable_.find_phrase(name)) return phrase_value(name, *phrase, t);
    if (const auto it = state_.snaps.find(name); it != state_.snaps.end()) return it->second.clone();
    return model_.asset_value(name, t);
  }

  Result<ValueVector, EngineError> phrase_value(std::string_view name, const Expression& phrase, std::int64_t t) {
    auto results = evaluate(name, phrase, t);
    MORVIK_TRY(results);
    if (results->empty()) return fail(EngineError::message("No output from phrase"));
    return std::move(results->back());
  }

  Result<void, EngineError> run_snapper(const std::string& name, std::int64_t t) {
    const Snapper* snapper = timetable_.find_snapper(name);
    if (snapper == nullptr) return fail(EngineError::message(fill("Snapper not found#{}", {name})));
    auto results = evaluate(name, *snapper->expression, t);
    MORVIK_TRY(results);
    const std::size_t k_end = std::min(snapper->out.size(), results->size());
    for (std::size_t k = 0; k < k_end; ++k) {
      const std::string& out = snapper->out[k];
      if (auto it = state_.snaps.find(out); it != state_.snaps.end()) {
        it->second = std::move((*results)[k]);
      } else {
        state_.snaps.emplace(out, std::move((*results)[k]));
      }
    }
    return {};
  }

  // Resolves the inputs with value_of_name (the first failure stops before
  // Python is called) and calls the expression. A snapper's expression is a
  // phrase record, so its failure reads as a phrase evaluation failure.
  Result<std::vector<ValueVector>, EngineError> evaluate(std::string_view name, const Expression& expression,
                                                         std::int64_t t) {
    // An input that leads back to the expression being evaluated would
    // recurse without end.
    if (std::find(active_.begin(), active_.end(), &expression) != active_.end()) {
      return fail(EngineError::message(fill("Expression '{}' depends on its own value", {name})));
    }
    active_.push_back(&expression);
    auto results = evaluate_inputs_and_call(expression, t);
    active_.pop_back();
    return results;
  }

  Result<std::vector<ValueVector>, EngineError> evaluate_inputs_and_call(const Expression& expression,
                                                                         std::int64_t t) {
    const std::vector<std::string>& names = expression.input_names();
    std::vector<ValueVector> inputs;
    inputs.reserve(names.size());
    for (const std::string& input : names) {
      auto value = value_of_name(input, t);
      MORVIK_TRY(value);
      inputs.push_back(std::move(*value));
    }
    auto results = expression.evaluate(std::move(inputs));
    MORVIK_TRY(results, EngineError::phrase_failed);
    return std::move(*results);
  }

  ValuationModel& model_;
  const Timetable& timetable_;
  PricingState& state_;
  std::vector<const Expression*> active_;
};

// Settlement: the nodes from the last row to the first, into the ledger.
// Failures are reported as they are, without the event wrapper, except the
// lengths that cannot combine: only a callable's result produces those, and
// the event is what the caller needs to find it.
Result<void, EngineError> settle(PricingState& state, const Timetable& timetable, Flags flags) {
  const std::size_t n = state.graph.size();
  Ledger& ledger = state.ledger;
  for (std::size_t step = 0; step < n; ++step) {
    if (interrupt_requested(ledger.width())) return fail(interrupted_error());
    auto popped = state.graph.pop_node();
    MORVIK_TRY(popped);
    const std::size_t i = popped->first;
    EventNode& node = popped->second;
    if (std::holds_alternative<node::Pending>(node)) continue;

    const auto track = timetable.event_track(i);
    MORVIK_TRY(track, EngineError::op_failed);
    const auto ledger_failure = [&](const LedgerError& e) {
      if (e.kind() == LedgerError::Kind::LengthMismatch) return EngineError::at_event(timetable.event_text(i), e.render());
      return EngineError::ledger_failed(e);
    };

    Result<void, LedgerError> applied;
    if (auto* amount = std::get_if<node::Amount>(&node)) {
      const auto op = timetable.event_op(i);
      MORVIK_TRY(op, EngineError::op_failed);
      applied = ledger.apply_event(*op, *track, std::move(amount->amount), i, flags);
    } else if (auto* ref = std::get_if<node::TrackRef>(&node)) {
      const auto op = timetable.event_op(i);
      MORVIK_TRY(op, EngineError::op_failed);
      auto source = ledger.track_value(ref->track);
      MORVIK_TRY(source, EngineError::ledger_failed);
      applied = ledger.apply_event(*op, *track, (*source)->clone(), i, flags);
    } else if (auto* cond = std::get_if<node::Conditional>(&node)) {
      applied = ledger.apply_condition(cond->values->condition, *track, std::move(cond->values->amount), i, flags);
    } else {
      // Batch outcomes: the Timetable never holds a batch, so this is only
      // the refusal the unit table gives.
      const auto key = timetable.event_unit_key(i);
      if (!key) return fail(EngineError::message("Missing Unit Key"));
      const auto unit = timetable.event_unit(i);
      if (!unit || *unit == nullptr || (*unit)->kind != UnitKind::Batch) {
        return fail(EngineError::message(fill("Unit Key#{} isn't a Batch", {std::to_string(*key)})));
      }
      return fail(EngineError::op_failed(timetable.find_batch((*unit)->name)));
    }
    MORVIK_TRY(applied, ledger_failure);
  }
  return {};
}

// With cashflows recorded, every track's records get their room up front
// (an upper bound: one per row of the track), so that recording never
// regrows and copies them.
void reserve_cashflows(Ledger& ledger, const Timetable& timetable) {
  std::vector<std::size_t> per_track;
  for (std::size_t i = 0; i < timetable.event_count(); ++i) {
    const auto track = timetable.event_track(i);
    if (!track) continue;
    if (*track >= per_track.size()) per_track.resize(*track + 1, 0);
    ++per_track[*track];
  }
  for (std::size_t k = 0; k < per_track.size(); ++k) {
    if (per_track[k] != 0) ledger.reserve_cashflows(k, per_track[k]);
  }
}

}  // namespace

Result<Ledger, EngineError> run_valuation(ValuationModel& model, const Timetable& timetable) {
  PricingState state(timetable.event_count(), model.width());
  if (model.flags() & kFlagCashflow) reserve_cashflows(state.ledger, timetable);
  MORVIK_TRY(ValuationPass(model, timetable, state).run());
  MORVIK_TRY(settle(state, timetable, model.flags()));
  return std::move(state.ledger);
}

}  // namespace morvik
