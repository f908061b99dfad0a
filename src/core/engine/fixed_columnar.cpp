#include "core/engine/fixed_columnar.hpp"

#include <cmath>
#include <vector>

namespace morvik {

namespace {

// True when none of the column's first n entries is null: one pass over the
// validity bitmap, a byte at a time where the bits are aligned.
template <class T>
bool all_valid(const PrimitiveColumn<T>& column, std::size_t n) {
  if (column.validity == nullptr) return true;
  std::size_t i = 0;
  while (i < n && ((static_cast<std::uint64_t>(column.offset) + i) & 7) != 0) {
    if (!column.is_valid(i)) return false;
    ++i;
  }
  const std::uint8_t* bytes = column.validity + ((static_cast<std::uint64_t>(column.offset) + i) >> 3);
  for (; i + 8 <= n; i += 8, ++bytes) {
    if (*bytes != 0xFF) return false;
  }
  for (; i < n; ++i) {
    if (!column.is_valid(i)) return false;
  }
  return true;
}

// What a unit key means on this path: the asset's curve, whether the value
// is the constant 1 of the base asset, and the walk's interval hint.
struct UnitPlan {
  const AssetCurve* curve = nullptr;  // null: the key needs the general path
  bool is_base = false;
  std::size_t hint = 0;
};

}  // namespace

std::optional<Ledger> run_fixed_columnar(const Dataset& dataset, std::int64_t pricing_ts, Flags flags,
                                         const Timetable& timetable) {
  if (flags & kFlagCashflow) return std::nullopt;
  const AssetCurve* base = dataset.find(dataset.base());
  if (base == nullptr) return std::nullopt;

  const EventColumns& c = timetable.columns();
  const std::size_t n = c.length;
  if (!all_valid(c.time, n) || !all_valid(c.quantity, n) || !all_valid(c.track.keys, n) ||
      !all_valid(c.op.keys, n) || !all_valid(c.unit.keys, n)) {
    return std::nullopt;
  }

  // Once per dictionary key: only `+` ops, and only units that name an asset
  // with a curve, qualify.
  std::vector<char> plus(timetable.op_count());
  for (std::size_t k = 0; k < plus.size(); ++k) plus[k] = timetable.op_kind(k) == OpKind::Plus;
  std::vector<UnitPlan> units(timetable.units().size());
  for (std::size_t k = 0; k < units.size(); ++k) {
    const Unit& u = timetable.units()[k];
    if (u.kind != UnitKind::Asset) continue;
    units[k].curve = dataset.find(u.name);
    if (units[k].curve != nullptr) units[k].is_base = units[k].curve->is_base();
  }
  const std::size_t track_count = timetable.track_count();

  const std::int64_t* time = c.time.values + c.time.offset;
  const double* quantity = c.quantity.values + c.quantity.offset;
  const std::int64_t* track = c.track.keys.values + c.track.keys.offset;
  const std::int64_t* op = c.op.keys.values + c.op.keys.offset;
  const std::int64_t* unit = c.unit.keys.values + c.unit.keys.offset;

  // One pass from the last row to the first: each row's discount x quantity
  // x forward, with the same operations in the same order as the general
  // path, added to its track's sum in settlement's order. Every check is
  // one that the general path makes too, only met in the other direction:
  // any failure leaves the whole contract to it. The curve walks go
  // backwards; their interval hints only save searches, the look-ups give
  // the same values in either direction.
  std::vector<double> sums(track_count, 0.0);
  std::vector<char> present(track_count, 0);
  std::int64_t next_time = INT64_MAX;
  std::size_t discount_hint = 0;
  for (std::size_t i = n; i-- > 0;) {
    const std::int64_t t = time[i];
    if (t > next_time) return std::nullopt;
    next_time = t;
    const auto track_key = static_cast<std::uint64_t>(track[i]);
    const auto op_key = static_cast<std::uint64_t>(op[i]);
    const auto unit_key = static_cast<std::uint64_t>(unit[i]);
    if (track_key >= track_count || op_key >= plus.size() || !plus[op_key] || unit_key >= units.size()) {
      return std::nullopt;
    }
    UnitPlan& u = units[unit_key];
    if (u.curve == nullptr) return std::nullopt;

    const double y = year_fraction(t, pricing_ts);
    const auto discount_log = base->log_value(y, discount_hint);
    if (!discount_log) return std::nullopt;
    double amount = std::exp(-*discount_log) * quantity[i];
    if (!u.is_base) {
      const auto forward_log = u.curve->log_value(y, u.hint);
      if (!forward_log) return std::nullopt;
      amount = amount * std::exp(*forward_log);
    }
    sums[track_key] += amount;
    present[track_key] = 1;
  }
  // The first row is the only one compared with the pricing time.
  if (n != 0 && time[0] < pricing_ts) return std::nullopt;

  Ledger ledger(1);
  for (std::size_t k = 0; k < track_count; ++k) {
    if (!present[k]) continue;
    // 0 + sum is the sum itself: the sum started from 0 too.
    if (!ledger.apply_event(Op{OpKind::Plus, {}}, k, ValueVector(sums[k]), 0, flags)) return std::nullopt;
  }
  return ledger;
}

}  // namespace morvik
