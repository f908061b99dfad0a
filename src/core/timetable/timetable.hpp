// The contract: a table of events read in place from the imported columns,
// with the three text dictionaries decoded once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/timetable/columns.hpp"
#include "core/timetable/expression.hpp"
#include "core/timetable/op.hpp"
#include "core/timetable/unit.hpp"

namespace morvik {

class Timetable {
 public:
  std::size_t event_count() const { return columns_.length; }

  // The stored time in milliseconds, or nothing when the entry is null.
  std::optional<std::int64_t> event_time(std::size_t i) const {
    if (!columns_.time.is_valid(i)) return std::nullopt;
    return columns_.time.value(i);
  }
  // The stored time, null or not (for texts and the grid's start).
  std::int64_t raw_event_time(std::size_t i) const { return columns_.time.value(i); }

  // The stored quantity; a null entry is an error rather than a made-up value.
  Result<double> event_quantity(std::size_t i) const;

  // "No track specified at event#{}" for a null key; keys outside the track
  // dictionary are refused rather than read out of bounds.
  Result<std::uint64_t> event_track(std::size_t i) const;
  Result<Op> event_op(std::size_t i) const;
  // Nothing for a null key.
  std::optional<std::int64_t> event_unit_key(std::size_t i) const;
  // nullptr for a null key.
  Result<const Unit*> event_unit(std::size_t i) const;

  const Snapper* find_snapper(std::string_view name) const { return expressions_.snappers.find(name); }
  const Expression* find_phrase(std::string_view name) const {
    const ExpressionPtr* p = expressions_.phrases.find(name);
    return p == nullptr ? nullptr : p->get();
  }

  // Whether any snapper or phrase must run on the calling thread (a
  // callable of the caller's rather than one of the core's formulas).
  bool has_callbacks() const;

  // "#{}: track: {}, time: {}, op: {}, qty: {}, unit: {}"
  std::string event_text(std::size_t i) const;

  const std::vector<Unit>& units() const { return units_; }

  // The raw columns and the decoded dictionaries, for passes that read every
  // row in place (the columnar fixed path) instead of row by row.
  const EventColumns& columns() const { return columns_; }
  std::size_t track_count() const { return track_count_; }
  std::size_t op_count() const { return ops_.size(); }
  OpKind op_kind(std::size_t key) const { return ops_[key].kind; }

 private:
  friend Result<Timetable> build_timetable(EventColumns, ExpressionMaps);
  struct OpEntry {
    OpKind kind;
    std::string name;
  };

  EventColumns columns_;
  ExpressionMaps expressions_;
  std::vector<OpEntry> ops_;
  std::vector<Unit> units_;
  std::size_t track_count_ = 0;
};

// Checks the dictionaries, decodes ops and resolves unit names against tracks,
// snappers, snap outputs and phrases (a later match wins).
Result<Timetable> build_timetable(EventColumns columns, ExpressionMaps expressions);

}  // namespace morvik
