#include "core/engine/driver.hpp"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/engine/discounted_amount.hpp"
#include "core/engine/pricing_state.hpp"
#include "core/interrupt.hpp"
#include "core/timetable/row_unit.hpp"
#include "core/timetable/track_reach.hpp"
#include "core/text.hpp"

namespace morvik {

namespace {

// How often later rows read each snap written for the last time: a name's
// last write (a snapper row and one of its outputs) is never replaced, so
// the reads the rows make of it afterwards, walked in the order the
// valuation pass makes them, are all the reads it gets. The pass counts them
// down and hands the last one the buffer instead of a copy, and keeps no
// value that nothing reads again. A run that fails would have made fewer
// reads than counted, which only keeps a buffer longer.
class SnapReads {
 public:
  SnapReads(const Timetable& timetable, const RegressionChoices* choices) : timetable_(timetable) {
    const std::size_t n = timetable.event_count();
    for (std::size_t i = 0; i < n; ++i) {
      const Snapper* snapper = snapper_at(i);
      if (snapper == nullptr) continue;
      for (std::size_t k = 0; k < snapper->out.size(); ++k) last_write_[snapper->out[k]] = {i, k, 0};
    }
    if (last_write_.empty()) return;
    for (std::size_t i = 0; i < n; ++i) {
      row_ = i;
      if (choices != nullptr && choices->position(i) != choices->rows().size()) {
        for (const std::string& name : choices->settings().regressors) read_name(name);
      }
      const auto unit = timetable.event_unit(i);
      if (!unit || *unit == nullptr) continue;
      const Unit& u = **unit;
      switch (u.kind) {
        case UnitKind::Snapper:
          if (const Snapper* snapper = timetable.find_snapper(u.name)) read_inputs(*snapper->expression);
          continue;  // a snapper row reads no condition
        case UnitKind::Snap: read_snap(u.name); break;
        case UnitKind::Phrase:
          if (const Expression* phrase = timetable.find_phrase(u.name)) read_inputs(*phrase);
          break;
        case UnitKind::Asset: break;
        case UnitKind::Track:
        case UnitKind::Empty: continue;
      }
      const auto op = timetable.event_op(i);
      if (op && op->kind == OpKind::Named) read_name(op->name);
    }
    for (const auto& [name, write] : last_write_) writes_.push_back(write);
    std::sort(writes_.begin(), writes_.end(),
              [](const Write& a, const Write& b) { return a.row != b.row ? a.row < b.row : a.out < b.out; });
  }

  // The reads of output `out` of the snapper run at `row`, or
  // Snap::kUncounted where a later write replaces it.
  std::uint64_t reads_of(std::size_t row, std::size_t out) const {
    const auto it = std::lower_bound(writes_.begin(), writes_.end(), std::pair{row, out}, [](const Write& w, auto key) {
      return w.row != key.first ? w.row < key.first : w.out < key.second;
    });
    if (it == writes_.end() || it->row != row || it->out != out) return Snap::kUncounted;
    return it->reads;
  }

 private:
  struct Write {
    std::size_t row, out;
    std::uint64_t reads;
  };

  const Snapper* snapper_at(std::size_t i) const {
    const auto unit = timetable_.event_unit(i);
    if (!unit || *unit == nullptr || (*unit)->kind != UnitKind::Snapper) return nullptr;
    return timetable_.find_snapper((*unit)->name);
  }

  // As the pass's value_of_name: a phrase of that name, else a snap.
  void read_name(std::string_view name) {
    if (const Expression* phrase = timetable_.find_phrase(name)) {
      read_inputs(*phrase);
    } else {
      read_snap(name);
    }
  }
  void read_inputs(const Expression& expression) {
    // An expression that leads back to itself fails the run there.
    if (std::find(active_.begin(), active_.end(), &expression) != active_.end()) return;
    active_.push_back(&expression);
    for (const std::string& input : expression.input_names()) read_name(input);
    active_.pop_back();
  }
  void read_snap(std::string_view name) {
    const auto it = last_write_.find(name);
    if (it != last_write_.end() && row_ > it->second.row) ++it->second.reads;
  }

  const Timetable& timetable_;
  std::unordered_map<std::string, Write, NameHash, std::equal_to<>> last_write_;
  std::vector<Write> writes_;  // by row, then output
  std::vector<const Expression*> active_;
  std::size_t row_ = 0;
};

// The valuation pass: the rows in order, forwards in time, each left as one
// node in the graph.
//
// Where the model allows it, the `+` rows of a track are summed as they come
// into one running vector, the node of the first of them, instead of each
// keeping its own vector until settlement: a sum is open from its first row
// until a row reads the track (a track unit) or settles it otherwise (a
// choice, a condition, a track reference, a failing length), and no row in
// between can tell, so only the order of the additions changes.
class ValuationPass {
 public:
  // Under regression choices too: the pathwise ledger settles the same
  // nodes as the main one, so both see the same sums, and a sum holds one
  // buffer instead of one per row until settlement.
  ValuationPass(ValuationModel& model, const Timetable& timetable, PricingState& state,
                RegressionChoices* choices = nullptr)
      : model_(model),
        timetable_(timetable),
        state_(state),
        choices_(choices),
        fold_(model.folds_sums()),
        record_folds_(fold_ && (model.flags() & kFlagCashflow) != 0),
        width_(model.width()),
        snap_reads_(timetable, choices) {
    if (record_folds_) state_.own_amounts.resize(timetable.event_count());
  }

  Result<void> run() {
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
      if (choices_ != nullptr) {
        MORVIK_TRY(capture_regressors(i, *t), engine_error::at_event(timetable_.event_text(i)));
      }
      fold_into_ = fold_ ? open_sum_for(i) : nullptr;
      folded_ = false;
      row_ = i;
      auto node = value_event(i, *t);
      MORVIK_TRY(node, engine_error::at_event(timetable_.event_text(i)));
      if (fold_ && !folded_) note_sums(i, *node);
      // A node that is still Pending needs no write.
      if (!std::holds_alternative<node::Pending>(*node)) state_.graph.set_node(i, std::move(*node));
    }
    return {};
  }

 private:
  // At a choice row: the discount and the regressors as they stand at the
  // row, for the decision settlement will take there.
  Result<void> capture_regressors(std::size_t i, std::int64_t t) {
    const std::size_t position = choices_->position(i);
    if (position == choices_->rows().size()) return {};
    const std::vector<std::string>& names = choices_->settings().regressors;
    std::vector<ValueVector> values;
    values.reserve(names.size());
    for (const std::string& name : names) {
      // A phrase or snap fails in its own words; any other name was not found.
      const auto unknown_name = [&](Error e) {
        if (timetable_.find_phrase(name) != nullptr || state_.snaps.contains(name)) return e;
        return Context("Invalid value '{}' for key 'REGRESSORS': not a phrase, a snap, or an asset of the path source "
                       "or the dataset, caused by \n{}",
                       {name})(std::move(e));
      };
      auto value = value_of_name(name, t);
      MORVIK_TRY(value, unknown_name);
      values.push_back(std::move(*value));
    }
    return choices_->capture(position, state_.discount.clone(), std::move(values));
  }

  Error at_event(std::size_t i, std::string cause) const {
    return engine_error::at_event(timetable_.event_text(i))(Error(std::move(cause)));
  }

  static constexpr std::size_t kNoRow = static_cast<std::size_t>(-1);

  bool fits(std::size_t length) const { return length == 1 || length == width_; }

  // The running sum that row i adds to, if it is a `+` row of a track with
  // an open sum (the row's own checks still run, in their order).
  ValueVector* open_sum_for(std::size_t i) {
    const auto op = timetable_.event_op(i);
    if (!op || op->kind != OpKind::Plus) return nullptr;
    const auto track = timetable_.event_track(i);
    if (!track || *track >= open_.size() || open_[*track] == kNoRow) return nullptr;
    fold_row_ = open_[*track];
    return &std::get<node::Amount>(state_.graph.node_at(fold_row_)).amount;
  }

  // Opens a sum at a `+` amount of a track without one; closes the sums of
  // the tracks that any other node reads or settles.
  void note_sums(std::size_t i, const EventNode& node) {
    if (std::holds_alternative<node::Pending>(node)) return;
    if (const auto* ref = std::get_if<node::TrackRef>(&node)) close_sum(ref->track);
    const auto track = timetable_.event_track(i);
    if (!track) return;
    const auto* amount = std::get_if<node::Amount>(&node);
    const auto op = timetable_.event_op(i);
    const bool opens = amount != nullptr && op && op->kind == OpKind::Plus && fits(amount->amount.size());
    if (!opens) {
      close_sum(*track);
      return;
    }
    if (*track >= open_.size()) open_.resize(*track + 1, kNoRow);
    if (open_[*track] == kNoRow) open_[*track] = i;
  }

  void close_sum(std::uint64_t track) {
    if (track < open_.size()) open_[track] = kNoRow;
  }

  Result<EventNode> value_event(std::size_t i, std::int64_t t) {
    const auto quantity = timetable_.event_quantity(i);
    MORVIK_TRY(quantity);

    const auto op = timetable_.event_op(i);
    MORVIK_TRY(op);
    return dispatch_unit(timetable_, i, UnitNode{*this, *op, *quantity, t});
  }

  // What each kind of unit makes of the row: a reference to a track, or the
  // amount times the unit's value (an asset, a snap, a phrase); a snapper
  // stores its snaps and leaves the row pending.
  struct UnitNode {
    ValuationPass& pass;
    const Op& op;
    double quantity;
    std::int64_t t;

    Result<EventNode> track(std::uint64_t k) { return EventNode(node::TrackRef{k}); }
    Result<EventNode> asset(const std::string& name) {
      auto value = pass.model_.asset_view(name, t, pass.held_);
      MORVIK_TRY(value);
      return pass.node_for(op, quantity, *value, t);
    }
    Result<EventNode> snapper(const std::string& name) {
      MORVIK_TRY(pass.run_snapper(name, t));
      return EventNode(node::Pending{});
    }
    Result<EventNode> snap(const std::string& name) {
      const auto it = pass.state_.snaps.find(name);
      if (it == pass.state_.snaps.end()) return fail(Error(fill("Unknown Snap '{}'", {name})));
      Snap& snap = it->second;
      MORVIK_TRY(count_read(name, snap));
      if (snap.reads_left == 0) {
        const ValueVector last = std::move(snap.value);
        return pass.node_for(op, quantity, VectorView::of(last), t);
      }
      return pass.node_for(op, quantity, VectorView::of(snap.value), t);
    }
    Result<EventNode> phrase(const std::string& name) {
      const Expression* phrase = pass.timetable_.find_phrase(name);
      if (phrase == nullptr) return fail(engine_error::event_spec(fill("Phrase not found#{}", {name})));
      auto value = pass.phrase_value(name, *phrase, t);
      MORVIK_TRY(value);
      return pass.node_for(op, quantity, VectorView::of(*value), t);
    }
    Result<EventNode> unknown() { return fail(Error("Unknown Unit")); }
  };

  // A named op makes the event conditional on the value of that name; every
  // other op settles the amount, discount x quantity x value, itself (or
  // adds it to its track's open sum). The value is used at once: it may be a
  // view of the caller's buffer, which the next call may change.
  Result<EventNode> node_for(Op op, double quantity, VectorView unit_value, std::int64_t t) {
    const ValueVector& discount = state_.discount;
    if (!lengths_combine(discount.size(), unit_value.size)) {
      return fail(vector_error::length_mismatch(discount.size(), unit_value.size));
    }
    if (fold_into_ != nullptr && op.kind == OpKind::Plus &&
        fits(combined_length(discount.size(), unit_value.size))) {
      if (record_folds_) {
        // The records are the rows' own amounts, as row-by-row settlement
        // makes them; the sum adds the same product, made once.
        ValueVector& opening = state_.own_amounts[fold_row_];
        if (opening.empty()) opening = fold_into_->clone();
        ValueVector& own = state_.own_amounts[row_];
        own = discounted_amount(discount, quantity, unit_value);
        add_amount(*fold_into_, own);
      } else {
        add_discounted_amount(*fold_into_, discount, quantity, unit_value);
      }
      folded_ = true;
      return EventNode(node::Pending{});
    }
    ValueVector product = discounted_amount(discount, quantity, unit_value);
    if (op.kind == OpKind::Named) {
      auto condition = value_of_name(op.name, t);
      MORVIK_TRY(condition);
      return EventNode(node::Conditional{
          std::make_unique<node::Conditional::Values>(std::move(product), std::move(*condition))});
    }
    return EventNode(node::Amount{std::move(product)});
  }

  // One read of a snap, counted down where its reads are counted. A spent
  // snap read again would mean the count missed a read: refused, not read
  // as something else.
  static Result<void> count_read(std::string_view name, Snap& snap) {
    if (snap.reads_left == Snap::kUncounted) return {};
    if (snap.reads_left == 0) return fail(Error(fill("Snap '{}' read after its last counted read", {name})));
    --snap.reads_left;
    return {};
  }

  // A phrase of that name, else a snap (its buffer at its last read), else
  // the model's asset.
  Result<ValueVector> value_of_name(std::string_view name, std::int64_t t) {
    if (const Expression* phrase = timetable_.find_phrase(name)) return phrase_value(name, *phrase, t);
    if (const auto it = state_.snaps.find(name); it != state_.snaps.end()) {
      Snap& snap = it->second;
      MORVIK_TRY(count_read(name, snap));
      if (snap.reads_left == 0) return std::move(snap.value);
      return snap.value.clone();
    }
    return model_.asset_value(name, t);
  }

  Result<ValueVector> phrase_value(std::string_view name, const Expression& phrase, std::int64_t t) {
    auto results = evaluate(name, phrase, t);
    MORVIK_TRY(results);
    if (results->empty()) return fail(Error("No output from phrase"));
    return std::move(results->back());
  }

  Result<void> run_snapper(const std::string& name, std::int64_t t) {
    const Snapper* snapper = timetable_.find_snapper(name);
    if (snapper == nullptr) return fail(Error(fill("Snapper not found#{}", {name})));
    auto results = evaluate(name, *snapper->expression, t);
    MORVIK_TRY(results);
    const std::size_t k_end = std::min(snapper->out.size(), results->size());
    for (std::size_t k = 0; k < k_end; ++k) {
      const std::string& out = snapper->out[k];
      Snap snap{std::move((*results)[k]), snap_reads_.reads_of(row_, k)};
      if (snap.reads_left == 0) snap.value = ValueVector();  // nothing reads it
      if (auto it = state_.snaps.find(out); it != state_.snaps.end()) {
        it->second = std::move(snap);
      } else {
        state_.snaps.emplace(out, std::move(snap));
      }
    }
    return {};
  }

  // Resolves the inputs with value_of_name (the first failure stops before
  // Python is called) and calls the expression. A snapper's expression is a
  // phrase record, so its failure reads as a phrase evaluation failure.
  Result<std::vector<ValueVector>> evaluate(std::string_view name, const Expression& expression,
                                                         std::int64_t t) {
    // An input that leads back to the expression being evaluated would
    // recurse without end.
    if (std::find(active_.begin(), active_.end(), &expression) != active_.end()) {
      return fail(Error(fill("Expression '{}' depends on its own value", {name})));
    }
    active_.push_back(&expression);
    auto results = evaluate_inputs_and_call(expression, t);
    active_.pop_back();
    return results;
  }

  Result<std::vector<ValueVector>> evaluate_inputs_and_call(const Expression& expression,
                                                                         std::int64_t t) {
    const std::vector<std::string>& names = expression.input_names();
    if (expression.reads_views() && !names.empty()) return evaluate_lending_last(expression, t);
    std::vector<ValueVector> inputs;
    inputs.reserve(names.size());
    for (const std::string& input : names) {
      auto value = value_of_name(input, t);
      MORVIK_TRY(value);
      inputs.push_back(std::move(*value));
    }
    auto results = expression.evaluate(std::move(inputs));
    MORVIK_TRY(results, engine_error::phrase_failed());
    return std::move(*results);
  }

  // The same for an expression that reads views: the inputs in order, the
  // last one, when it is an asset, lent in place by the model (nothing
  // calls the model again before the expression has read it), so that a
  // running sum reads the asset without a copy and writes into the
  // previous sum's buffer.
  Result<std::vector<ValueVector>> evaluate_lending_last(const Expression& expression, std::int64_t t) {
    const std::vector<std::string>& names = expression.input_names();
    const std::size_t last = names.size() - 1;
    std::vector<ValueVector> owned(names.size());
    std::vector<VectorView> views(names.size());
    for (std::size_t k = 0; k < last; ++k) {
      auto value = value_of_name(names[k], t);
      MORVIK_TRY(value);
      owned[k] = std::move(*value);
      views[k] = VectorView::of(owned[k]);
    }
    const std::string& name = names[last];
    if (timetable_.find_phrase(name) != nullptr || state_.snaps.find(name) != state_.snaps.end()) {
      auto value = value_of_name(name, t);
      MORVIK_TRY(value);
      owned[last] = std::move(*value);
      views[last] = VectorView::of(owned[last]);
    } else {
      auto lent = model_.asset_view(name, t, owned[last]);
      MORVIK_TRY(lent);
      views[last] = *lent;
    }
    auto results = expression.evaluate_views(views, owned);
    MORVIK_TRY(results, engine_error::phrase_failed());
    return std::move(*results);
  }

  ValuationModel& model_;
  const Timetable& timetable_;
  PricingState& state_;
  RegressionChoices* choices_;
  std::vector<const Expression*> active_;
  const bool fold_;
  const bool record_folds_;  // fold_, with cashflows recorded
  const std::size_t width_;
  std::vector<std::size_t> open_;  // per track: the row holding its open sum, or kNoRow
  ValueVector* fold_into_ = nullptr;
  std::size_t fold_row_ = kNoRow;  // the row holding *fold_into_
  std::size_t row_ = 0;            // the row being valued
  bool folded_ = false;
  ValueVector held_;  // an asset value the model did not lend
  SnapReads snap_reads_;
};

// A track-valued row's amount: the referenced track's values, moved out
// when the row is the last one to read them (see last_read), else a copy.
Result<ValueVector> track_amount(Ledger& ledger, std::uint64_t ref, bool last_read) {
  if (last_read) return ledger.take_track(ref);
  auto source = ledger.track_value(ref);
  MORVIK_TRY(source);
  return (*source)->clone();
}

// One row into the pathwise ledger, reading the node where it lies: the node
// itself goes to the main ledger afterwards. Nothing is recorded there.
Result<void> settle_pathwise(Ledger& pathwise, const Timetable& timetable, std::size_t i,
                                          std::uint64_t track, const EventNode& node, bool last_read) {
  if (auto* cond = std::get_if<node::Conditional>(&node)) {
    return pathwise.apply_condition(cond->values->condition, track, cond->values->amount, i, 0);
  }
  const auto op = timetable.event_op(i);
  if (!op) return {};  // the main ledger reports it
  if (auto* amount = std::get_if<node::Amount>(&node)) {
    return pathwise.apply_unrecorded(*op, track, amount->amount, i);
  }
  if (auto* ref = std::get_if<node::TrackRef>(&node)) {
    auto source = track_amount(pathwise, ref->track, last_read);
    MORVIK_TRY(source);
    MORVIK_TRY(pathwise.apply_unrecorded(*op, track, *source, i));
    pathwise.recycle(std::move(*source));
    return {};
  }
  return {};
}

// Whether row i, reading track `ref`, is the last row to refer to it: not
// the price, not the row's own track, and no earlier row (settlement goes
// from the last row to the first).
bool last_read(const TrackReach& reach, std::size_t i, std::uint64_t ref, std::uint64_t track) {
  return ref != 0 && ref != track && ref < reach.earliest.size() && reach.earliest[ref] == i;
}

// Settlement: the nodes from the last row to the first, into the ledger.
// Failures are reported as they are, without the event wrapper, except the
// lengths that cannot combine: only a callable's result produces those, and
// the event is what the caller needs to find it.
//
// A row that regression decides stops the settlement there with the row's
// amount and continuation at hand, so that the decision can be fitted over
// more paths than this settlement's own (blocks settled in lockstep); it goes
// on with the decision handed back.
class Settlement {
 public:
  Settlement(PricingState& state, const Timetable& timetable, Flags flags, RegressionChoices* choices)
      : state_(state),
        timetable_(timetable),
        flags_(flags),
        choices_(choices),
        reach_(track_reach(timetable)),
        rows_(state.graph.size()) {}

  // Settles rows, each regression choice decided on these paths, to the end
  // (false) or, with `stop_at_choices`, to the next choice row that needs a
  // fit (true), which is made elsewhere.
  Result<bool> run_deciding(bool stop_at_choices) {
    for (;;) {
      MORVIK_TRY_ASSIGN(const bool waiting, run());
      if (!waiting) return false;
      if (stop_at_choices && choices_->needs_fit(position())) return true;
      MORVIK_TRY(resume(choices_->decide(position(), kind(), amount(), continuation())));
    }
  }

  // Settles rows until one waits for its decision (true) or none is left.
  Result<bool> run() {
    Ledger& ledger = state_.ledger;
    for (; step_ < rows_; ++step_) {
      if (interrupt_requested(ledger.width())) return fail(interrupted_error());
      auto popped = state_.graph.pop_node();
      MORVIK_TRY(popped);
      const std::size_t i = popped->first;
      EventNode& node = popped->second;
      // A row summed into an earlier one still records its own cashflow here,
      // where it would have settled alone; the row holding the sum records its
      // own amount and adds the sum unrecorded.
      Flags row_flags = flags_;
      if (i < state_.own_amounts.size() && !state_.own_amounts[i].empty()) {
        const auto track = timetable_.event_track(i);
        MORVIK_TRY(track);
        MORVIK_TRY(state_.ledger.record_cashflow(i, *track, std::move(state_.own_amounts[i])));
        row_flags = flags_ & ~kFlagCashflow;
      }
      if (std::holds_alternative<node::Pending>(node)) continue;

      const auto track = timetable_.event_track(i);
      MORVIK_TRY(track);
      const auto ledger_failure = failure_at(i);

      // With regression choices the same rows also settle, by each path's
      // own comparison, into the pathwise ledger.
      const auto* ref = std::get_if<node::TrackRef>(&node);
      const bool last = ref != nullptr && last_read(reach_, i, ref->track, *track);
      if (choices_ != nullptr) {
        MORVIK_TRY(settle_pathwise(choices_->pathwise(), timetable_, i, *track, node, last), ledger_failure);
      }

      Result<bool> applied = false;
      if (auto* amount = std::get_if<node::Amount>(&node)) {
        const auto op = timetable_.event_op(i);
        MORVIK_TRY(op);
        applied = apply_row(*op, *track, std::move(amount->amount), i, row_flags);
      } else if (ref != nullptr) {
        const auto op = timetable_.event_op(i);
        MORVIK_TRY(op);
        auto source = track_amount(ledger, ref->track, last);
        MORVIK_TRY(source);
        applied = apply_row(*op, *track, std::move(*source), i, flags_);
      } else {
        auto& cond = std::get<node::Conditional>(node);
        auto done =
            ledger.apply_condition(cond.values->condition, *track, std::move(cond.values->amount), i, flags_);
        if (!done) applied = fail(std::move(done.error()));
      }
      MORVIK_TRY(applied, ledger_failure);
      if (*applied) {
        ++step_;
        return true;
      }
    }
    return false;
  }

  // The row waiting for its decision: its place among the choice rows, its
  // kind, its amount and the continuation it is weighed against (null when
  // the track has no value yet).
  std::size_t position() const { return waiting_.position; }
  OpKind kind() const { return waiting_.op.kind; }
  const ValueVector& amount() const { return waiting_.amount; }
  const ValueVector* continuation() const { return waiting_.continuation; }

  // The waiting row settled with the exercise flags (width bytes).
  Result<void> resume(const std::uint8_t* exercise) {
    Waiting& w = waiting_;
    MORVIK_TRY(state_.ledger.apply_choice(w.op, w.track, std::move(w.amount), w.row, w.flags, exercise),
               failure_at(w.row));
    w.continuation = nullptr;
    return {};
  }

 private:
  struct FailureAt {
    const Timetable& timetable;
    std::size_t row;
    Error operator()(Error e) const {
      if (e.code() == Error::Code::LengthMismatch) {
        return engine_error::at_event(timetable.event_text(row))(std::move(e));
      }
      return e;
    }
  };
  FailureAt failure_at(std::size_t i) const { return FailureAt{timetable_, i}; }

  // An amount or track-valued row into the ledger (false), or a choice row
  // that the regression decides set waiting (true).
  Result<bool> apply_row(Op op, std::uint64_t track, ValueVector amount, std::size_t i, Flags flags) {
    Ledger& ledger = state_.ledger;
    const std::size_t position = choices_ == nullptr || !is_choice(op.kind) ? 0 : choices_->position(i);
    if (choices_ == nullptr || !is_choice(op.kind) || position == choices_->rows().size()) {
      MORVIK_TRY(ledger.apply_event(op, track, std::move(amount), i, flags));
      return false;
    }
    auto continuation = ledger.track_value(track);
    if (amount.size() != 1 && amount.size() != ledger.width()) {
      return fail(vector_error::length_mismatch(ledger.width(), amount.size()));
    }
    waiting_ = Waiting{position, op, track, std::move(amount), i, flags, continuation ? *continuation : nullptr};
    return true;
  }

  struct Waiting {
    std::size_t position = 0;
    Op op{};
    std::uint64_t track = 0;
    ValueVector amount;
    std::size_t row = 0;
    Flags flags{};
    const ValueVector* continuation = nullptr;  // the ledger's, unchanged while waiting
  };

  PricingState& state_;
  const Timetable& timetable_;
  const Flags flags_;
  RegressionChoices* choices_;
  const TrackReach reach_;
  const std::size_t rows_;  // the nodes to settle, one per row
  std::size_t step_ = 0;
  Waiting waiting_;
};

// Settles every row, each regression choice decided on this settlement's
// own paths.
Result<void> settle(PricingState& state, const Timetable& timetable, Flags flags,
                    RegressionChoices* choices = nullptr) {
  Settlement settlement(state, timetable, flags, choices);
  MORVIK_TRY(settlement.run_deciding(false));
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

namespace {

// The latest time on which a track's value depends: its own rows' times and,
// through track-valued rows, those of the tracks it reads. A track that
// leads back to itself counts as depending on everything.
class TrackHorizon {
 public:
  explicit TrackHorizon(const Timetable& timetable) : timetable_(timetable) {
    for (std::size_t i = 0; i < timetable.event_count(); ++i) {
      const auto track = timetable.event_track(i);
      if (!track) continue;
      if (*track >= rows_.size()) rows_.resize(*track + 1);
      rows_[*track].push_back(i);
    }
    state_.assign(rows_.size(), 0);
    latest_.assign(rows_.size(), INT64_MIN);
  }

  std::int64_t latest(std::uint64_t track) {
    if (track >= rows_.size()) return INT64_MIN;
    if (state_[track] == 2) return latest_[track];
    if (state_[track] == 1) return INT64_MAX;
    state_[track] = 1;
    std::int64_t out = INT64_MIN;
    for (std::size_t i : rows_[track]) {
      const auto t = timetable_.event_time(i);
      out = std::max(out, t ? *t : INT64_MAX);
      const auto unit = timetable_.event_unit(i);
      if (unit && *unit != nullptr && (*unit)->kind == UnitKind::Track) out = std::max(out, latest((*unit)->track));
    }
    state_[track] = 2;
    latest_[track] = out;
    return out;
  }

 private:
  const Timetable& timetable_;
  std::vector<std::vector<std::size_t>> rows_;
  std::vector<std::uint8_t> state_;  // 0 not seen, 1 in progress, 2 done
  std::vector<std::int64_t> latest_;
};

}  // namespace

std::vector<ChoiceRow> choice_rows(const Timetable& timetable) {
  std::vector<ChoiceRow> rows;
  TrackHorizon horizon(timetable);
  const std::size_t n = timetable.event_count();
  // Per track, the latest time on which its rows after the current one
  // depend (walking the rows backwards, as settlement does).
  std::vector<std::int64_t> later;
  std::vector<std::pair<std::size_t, std::int64_t>> continuation(n, {0, INT64_MIN});
  for (std::size_t i = n; i-- > 0;) {
    const auto track = timetable.event_track(i);
    if (!track) continue;
    if (*track >= later.size()) later.resize(*track + 1, INT64_MIN);
    continuation[i] = {*track, later[*track]};
    const auto t = timetable.event_time(i);
    std::int64_t own = t ? *t : INT64_MAX;
    const auto unit = timetable.event_unit(i);
    if (unit && *unit != nullptr && (*unit)->kind == UnitKind::Track) own = std::max(own, horizon.latest((*unit)->track));
    later[*track] = std::max(later[*track], own);
  }
  for (std::size_t i = 0; i < n; ++i) {
    const auto op = timetable.event_op(i);
    if (!op || !is_choice(op->kind)) continue;
    const auto track = timetable.event_track(i);
    if (!track) continue;
    const auto t = timetable.event_time(i);
    bool amount_known = true;
    const auto unit = timetable.event_unit(i);
    if (unit && *unit != nullptr && (*unit)->kind == UnitKind::Track) {
      amount_known = t && horizon.latest((*unit)->track) <= *t;
    }
    const bool continuation_known = t && continuation[i].second <= *t;
    rows.push_back({static_cast<std::uint64_t>(i), *track, amount_known, continuation_known});
  }
  return rows;
}

Result<Ledger> run_valuation(ValuationModel& model, const Timetable& timetable,
                                          const RegressionSettings& regression, std::vector<ChoiceRow> rows,
                                          ChoiceFits& fits, std::vector<FitChunk> chunks) {
  RegressionChoices choices(regression, model.width(), std::move(rows), std::move(chunks));
  PricingState state(timetable.event_count(), model.width());
  if (model.flags() & kFlagCashflow) reserve_cashflows(state.ledger, timetable);
  MORVIK_TRY(ValuationPass(model, timetable, state, &choices).run());
  MORVIK_TRY(settle(state, timetable, model.flags(), &choices));
  fits.rows = choices.rows();
  fits.coefficients = choices.coefficients();
  fits.exercise_probability = choices.exercise_probabilities();
  fits.seconds = choices.seconds();
  // Nothing reads the pathwise ledger after this.
  auto pathwise = choices.pathwise().take_track(0);
  MORVIK_TRY(pathwise);
  fits.pathwise_pv = std::move(*pathwise);
  return std::move(state.ledger);
}

namespace {

// The block's own settings: the run's with every fit handed in.
RegressionSettings handed_in(const RegressionSettings& regression, const std::vector<ChoiceRow>& rows) {
  RegressionSettings out = regression;
  if (!regression.frozen) {
    out.frozen = true;
    out.frozen_rows = rows.size();
    out.coefficients = unfitted_coefficients(regression, rows);
  }
  return out;
}

}  // namespace

std::vector<double> unfitted_coefficients(const RegressionSettings& regression, const std::vector<ChoiceRow>& rows) {
  const std::size_t width = regression.row_width();
  std::vector<double> out(rows.size() * width, 0.0);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (rows[r].amount_known && rows[r].continuation_known) out[r * width] = 2.0;
  }
  return out;
}

struct ChoiceBlock::Impl {
  Impl(const RegressionSettings& regression, std::vector<ChoiceRow> rows, const Timetable& timetable,
       std::size_t width, Flags flags, std::vector<FitChunk> chunks)
      : timetable(timetable),
        fitted_together(!regression.frozen),
        settings(handed_in(regression, rows)),
        choices(settings, width, std::move(rows), std::move(chunks)),
        state(timetable.event_count(), width),
        settlement(state, timetable, flags, &choices) {
    if (flags & kFlagCashflow) reserve_cashflows(state.ledger, timetable);
  }
  const Timetable& timetable;
  const bool fitted_together;
  const RegressionSettings settings;
  RegressionChoices choices;
  PricingState state;
  Settlement settlement;
};

ChoiceBlock::ChoiceBlock(const RegressionSettings& regression, std::vector<ChoiceRow> rows,
                         const Timetable& timetable, std::size_t width, Flags flags, std::vector<FitChunk> chunks)
    : impl_(std::make_unique<Impl>(regression, std::move(rows), timetable, width, flags, std::move(chunks))) {}
ChoiceBlock::~ChoiceBlock() = default;

Result<void> ChoiceBlock::value(ValuationModel& model) {
  return ValuationPass(model, impl_->timetable, impl_->state, &impl_->choices).run();
}
Result<bool> ChoiceBlock::settle_until_choice() { return impl_->settlement.run_deciding(impl_->fitted_together); }
std::size_t ChoiceBlock::position() const { return impl_->settlement.position(); }
RegressionChoices::Survey ChoiceBlock::measure() {
  const Settlement& s = impl_->settlement;
  return impl_->choices.measure(s.position(), s.kind(), s.amount(), s.continuation());
}
void ChoiceBlock::measure_all_finite() {
  const Settlement& s = impl_->settlement;
  impl_->choices.measure_all_finite(s.position(), s.kind(), s.amount(), s.continuation());
}
void ChoiceBlock::fold(const double* fit, std::size_t step) {
  const Settlement& s = impl_->settlement;
  impl_->choices.fold(s.position(), s.kind(), s.amount(), s.continuation(), fit, step);
}
const std::vector<FitPart>& ChoiceBlock::parts() const { return impl_->choices.parts(); }
Result<void> ChoiceBlock::resume(const double* fit) {
  Settlement& s = impl_->settlement;
  impl_->choices.set_fit(s.position(), fit);
  return s.resume(impl_->choices.decide(s.position(), s.kind(), s.amount(), s.continuation()));
}
Ledger ChoiceBlock::take_ledger() { return std::move(impl_->state.ledger); }
Result<ValueVector> ChoiceBlock::take_pathwise() { return impl_->choices.pathwise().take_track(0); }
std::vector<std::size_t> ChoiceBlock::first_taken_counts() const { return impl_->choices.first_taken_counts(); }
double ChoiceBlock::seconds() const { return impl_->choices.seconds(); }

Result<Ledger> run_valuation(ValuationModel& model, const Timetable& timetable) {
  if (auto ledger = model.run_columnar(timetable)) return std::move(*ledger);
  PricingState state(timetable.event_count(), model.width());
  if (model.flags() & kFlagCashflow) reserve_cashflows(state.ledger, timetable);
  MORVIK_TRY(ValuationPass(model, timetable, state).run());
  MORVIK_TRY(settle(state, timetable, model.flags()));
  return std::move(state.ledger);
}

}  // namespace morvik
