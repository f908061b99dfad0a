/*
 * Turns the event columns and the named expressions into a Timetable whose rows can be read by
 * index. `build_timetable` sorts each unit and op dictionary entry by kind once, so the per-row
 * accessors only check a key and look up the entry. Keys are not checked while building: one
 * outside its dictionary shows up as an error when its row is read. Null cells differ by column: a
 * missing op or unit is a valid answer, a missing quantity or track is an error.
 */
#include "core/timetable/timetable.hpp"

#include <optional>
#include <string_view>
#include <unordered_map>

#include "core/text.hpp"

namespace morvik {

namespace {

std::string index_text(std::size_t i) { return std::to_string(i); }

// Position of the first unit value equal to a name: one pass over the
// dictionary, so resolving every track name (a contract with a track per
// exercise date has hundreds) is not a scan per name.
class FirstUnit {
 public:
  explicit FirstUnit(const DictionaryValues& units) {
    first_.reserve(units.values.size());
    for (std::size_t k = 0; k < units.values.size(); ++k) {
      // try_emplace leaves an existing entry alone, so a repeated value keeps its first position:
      // "a", null, "a" maps "a" to 0. Nulls are skipped but still count as positions.
      if (const auto& v = units.values[k]) first_.try_emplace(std::string_view(*v), k);
    }
  }
  std::optional<std::size_t> operator()(std::string_view name) const {
    const auto it = first_.find(name);
    if (it == first_.end()) return std::nullopt;
    return it->second;
  }

 private:
  // The keys are views of the dictionary's own strings, so the dictionary must outlive this map
  // unchanged.
  std::unordered_map<std::string_view, std::size_t> first_;
};

// Overwrites whatever kind the entry had, so the last call for a name wins. A name that is not a
// unit value is ignored.
void resolve_named(std::vector<Unit>& units, const FirstUnit& first_unit, const std::string& name, UnitKind kind) {
  if (auto k = first_unit(name)) units[*k] = Unit{kind, 0, name};
}

}  // namespace

// One expression that cannot run on any thread is enough; with no snappers or phrases the answer
// is false.
bool Timetable::has_callbacks() const {
  for (const auto& [name, snapper] : expressions_.snappers) {
    if (!snapper.expression->runs_on_any_thread()) return true;
  }
  for (const auto& [name, phrase] : expressions_.phrases) {
    if (!phrase->runs_on_any_thread()) return true;
  }
  return false;
}

Result<double> Timetable::event_quantity(std::size_t i) const {
  if (!columns_.quantity.is_valid(i)) return fail(Error("No quantity specified at event#" + index_text(i)));
  return columns_.quantity.value(i);
}

// The key doubles as the track's number. With three tracks, 0 to 2 are accepted and −1 or 3 fail.
Result<std::uint64_t> Timetable::event_track(std::size_t i) const {
  const auto& keys = columns_.track.keys;
  if (!keys.is_valid(i)) return fail(Error("No track specified at event#" + index_text(i)));
  const std::int64_t key = keys.value(i);
  if (key < 0 || static_cast<std::uint64_t>(key) >= track_count_) {
    return fail(Error(fill("Track key {} is outside the track dictionary at event#{}",
                                      {std::to_string(key), index_text(i)})));
  }
  return static_cast<std::uint64_t>(key);
}

// A null key means NoOp, not an error. The name is a view of the stored entry and must not outlive
// it.
Result<Op> Timetable::event_op(std::size_t i) const {
  const auto& keys = columns_.op.keys;
  if (!keys.is_valid(i)) return Op{OpKind::NoOp, {}};
  const std::int64_t key = keys.value(i);
  if (key < 0 || static_cast<std::uint64_t>(key) >= ops_.size()) {
    return fail(Error(
        fill("Op key {} is outside the op dictionary at event#{}", {std::to_string(key), index_text(i)})));
  }
  const OpEntry& e = ops_[static_cast<std::size_t>(key)];
  return Op{e.kind, e.name};
}

// The raw key, not checked against the dictionary; `event_unit` does that.
std::optional<std::int64_t> Timetable::event_unit_key(std::size_t i) const {
  const auto& keys = columns_.unit.keys;
  if (!keys.is_valid(i)) return std::nullopt;
  return keys.value(i);
}

// Check the Result first, then the pointer: null means the row has no unit. Otherwise it points
// into `units_`, so it must not outlive the timetable.
Result<const Unit*> Timetable::event_unit(std::size_t i) const {
  const auto key = event_unit_key(i);
  if (!key) return static_cast<const Unit*>(nullptr);
  if (*key < 0 || static_cast<std::uint64_t>(*key) >= units_.size()) {
    return fail(Error(
        fill("Unit key {} is outside the unit dictionary at event#{}", {std::to_string(*key), index_text(i)})));
  }
  return &units_[static_cast<std::size_t>(*key)];
}


// Describes a row even when its keys are bad, printing an invalid op or unit key in place of
// failing.
std::string Timetable::event_text(std::size_t i) const {
  std::string track = "<none>";
  if (columns_.track.keys.is_valid(i)) track = "Track(" + std::to_string(columns_.track.keys.value(i)) + ")";

  std::string op_text;
  if (auto op = event_op(i)) {
    op_text = std::string(op->text());
  } else {
    // The key can be read here because a null one would have given NoOp; only a key out of range
    // gets this far.
    op_text = "<invalid key " + std::to_string(columns_.op.keys.value(i)) + ">";
  }

  std::string unit = "<none>";
  if (auto u = event_unit(i)) {
    if (*u != nullptr) unit = (*u)->text();
  } else {
    unit = "<invalid key " + std::to_string(columns_.unit.keys.value(i)) + ">";
  }

  return fill("#{}: track: {}, time: {}, op: {}, qty: {}, unit: {}",
              {index_text(i), quote_debug(track), format_timestamp_ms(columns_.time.value(i)), op_text,
               format_f64(columns_.quantity.value(i)), quote_debug(unit)});
}

// The order of the steps sets precedence for a name used twice: asset is the default, then track,
// snapper with its outputs, and phrase each replace what came before.
Result<Timetable> build_timetable(EventColumns columns, ExpressionMaps expressions) {
  const DictionaryValues& unit_dict = columns.unit.dictionary;
  if (!unit_dict.is_utf8) return fail(Error("Error in units column, expected strings"));

  Timetable tt;
  tt.units_.reserve(unit_dict.values.size());
  for (const auto& v : unit_dict.values) {
    // Nulls keep a place as Empty, so a row's key indexes `units_` directly.
    tt.units_.push_back(v ? Unit{UnitKind::Asset, 0, *v} : Unit{UnitKind::Empty, 0, {}});
  }

  const FirstUnit first_unit(unit_dict);
  const DictionaryValues& track_dict = columns.track.dictionary;
  if (!track_dict.is_utf8) return fail(Error("Error in tracks column, expected strings"));
  for (std::size_t k = 0; k < track_dict.values.size(); ++k) {
    const auto& name = track_dict.values[k];
    if (!name) return fail(Error("Missing Track Value"));
    // Stores the track's position, the same number `event_track` returns: tracks "a", "b" and a
    // unit "b" give Track 1. If a track name repeats, the later position stays.
    if (auto u = first_unit(*name)) tt.units_[*u] = Unit{UnitKind::Track, k, {}};
  }
  tt.track_count_ = track_dict.values.size();

  for (const auto& [name, snapper] : expressions.snappers) {
    resolve_named(tt.units_, first_unit, name, UnitKind::Snapper);
    for (const auto& out : snapper.out) resolve_named(tt.units_, first_unit, out, UnitKind::Snap);
  }
  for (const auto& entry : expressions.phrases) resolve_named(tt.units_, first_unit, entry.first, UnitKind::Phrase);

  const DictionaryValues& op_dict = columns.op.dictionary;
  if (!op_dict.is_utf8) return fail(Error("Error in ops column, expected strings"));
  tt.ops_.reserve(op_dict.values.size());
  for (const auto& v : op_dict.values) {
    const OpKind kind = decode_op(v ? std::optional<std::string_view>(*v) : std::nullopt);
    // Only a Named op keeps its text. `*v` is sound there because a null value decodes to NoOp.
    tt.ops_.push_back({kind, kind == OpKind::Named ? *v : std::string()});
  }

  // Moved last: the dictionary references and the views inside `first_unit` all point into
  // `columns`.
  tt.columns_ = std::move(columns);
  tt.expressions_ = std::move(expressions);
  return tt;
}

}  // namespace morvik
