#include "core/fd/backward_run.hpp"

#include <string>
#include <vector>

#include "core/fd/mesher.hpp"
#include "core/fd/rollback.hpp"
#include "core/fd/track_reach.hpp"
#include "core/timetable/row_unit.hpp"

namespace morvik::fd {

namespace {

// What each kind of unit is worth on the grid at the row's time: a track's
// values or the model's asset, `quantity` of them, one value per node (or one
// for all). The driver's snappers, snaps and phrases have no grid meaning.
struct GridAmount {
  Ledger& ledger;
  const FdModel& model;
  const Mesher& mesher;
  double quantity;
  std::int64_t t;
  bool last_read;  // no other row reads the unit's track after this one

  Result<ValueVector> track(std::uint64_t k) {
    ValueVector amount;
    if (last_read) {
      auto taken = ledger.take_track(k);
      MORVIK_TRY(taken);
      amount = std::move(*taken);
    } else {
      auto value = ledger.track_value(k);
      MORVIK_TRY(value);
      amount = (*value)->clone();
    }
    // 1·x is x for every double, so a unit quantity needs no pass.
    if (quantity != 1.0) {
      for (double& x : amount) x = quantity * x;
    }
    return amount;
  }
  Result<ValueVector> asset(const std::string& name) {
    auto amount = model.asset_value(name, t, quantity, mesher);
    MORVIK_TRY(amount);
    return std::move(*amount);
  }
  Result<ValueVector> snapper(const std::string& name) {
    return fail(engine_error::unsupported("Snapper in FD: " + name));
  }
  Result<ValueVector> snap(const std::string& name) {
    return fail(engine_error::unsupported("Snap in FD: " + name));
  }
  Result<ValueVector> phrase(const std::string& name) {
    return fail(engine_error::unsupported("Phrase in FD: " + name));
  }
  Result<ValueVector> unknown() { return fail(engine_error::event_spec("Unknown Unit")); }
};

// Hands row i to the ledger: its amount at every node, then its op on its
// track. `last_read`: the row is the last reader of its unit's track.
Result<void> apply_row(const Timetable& timetable, std::size_t i, std::int64_t t, Ledger& ledger,
                                    const Mesher& mesher, const FdModel& model, Flags flags, bool last_read) {
  auto quantity = timetable.event_quantity(i);
  MORVIK_TRY(quantity);
  auto amount = dispatch_unit(timetable, i, GridAmount{ledger, model, mesher, *quantity, t, last_read});
  MORVIK_TRY(amount);
  auto op = timetable.event_op(i);
  MORVIK_TRY(op);
  auto track = timetable.event_track(i);
  MORVIK_TRY(track);
  auto applied = ledger.apply_event(*op, *track, std::move(*amount), i, flags);
  MORVIK_TRY(applied);
  return {};
}

// A null time has no place on the ladder; reading the slot would invent one.
Result<std::int64_t> row_time(const Timetable& timetable, std::size_t i) {
  auto t = timetable.event_time(i);
  if (!t) return fail(engine_error::at_event(timetable.event_text(i))(Error("No event time")));
  return *t;
}

// The tracks the rollback moves. A track is rolled back only while a row
// still to be applied (this stop's row or an earlier one) refers to it, as
// its track or as its unit; track 0 holds the price and goes down to the
// pricing time. Below its earliest reference nothing reads a track again, so
// leaving it where it stands changes no price, statistic or message; a
// Bermudan with a track per exercise date then costs one rolled track, not
// one per date.
class LiveTracks {
 public:
  explicit LiveTracks(const Timetable& timetable) : reach_(track_reach(timetable)) {}

  // The present tracks that row `row` or an earlier one still needs,
  // gathered once per stop (the ledger adds tracks only at events).
  std::span<double* const> for_row(Ledger& ledger, std::size_t row) {
    tracks_.clear();
    ledger.for_each_track([&](std::uint64_t k, double* values) {
      if (k == 0 || reach_.read_at_or_below(k, row)) tracks_.push_back(values);
    });
    return tracks_;
  }

  // Whether row `row` reads a track (its unit) that no other row refers to
  // afterwards: not the price, not the row's own track, and no earlier row.
  bool last_read(const Timetable& timetable, std::size_t row) const {
    auto unit = timetable.event_unit(row);
    if (!unit || *unit == nullptr || (*unit)->kind != UnitKind::Track) return false;
    const std::uint64_t k = (*unit)->track;
    auto target = timetable.event_track(row);
    return k != 0 && target && *target != k && k < reach_.earliest.size() && reach_.earliest[k] == row;
  }

  // Below the first row only the price is still read.
  std::span<double* const> for_price(Ledger& ledger) {
    tracks_.clear();
    ledger.for_each_track([&](std::uint64_t k, double* values) {
      if (k == 0) tracks_.push_back(values);
    });
    return tracks_;
  }

 private:
  TrackReach reach_;
  std::vector<double*> tracks_;  // grows only when tracks are added
};

// Rows must run forwards in time, as the forward engines require: rolled
// back, a row later than the row after it would be applied at that row's
// earlier grid time and priced quietly wrong. The same event error as theirs;
// a row without a time is reported where the roll meets it.
Result<void> check_time_order(const Timetable& timetable) {
  bool seen = false;
  std::int64_t previous = 0;
  for (std::size_t i = 0; i < timetable.event_count(); ++i) {
    auto t = timetable.event_time(i);
    if (!t) continue;
    if (seen && *t < previous) {
      return fail(engine_error::at_event(timetable.event_text(i))(
          Error("event time is earlier than the current time " + std::to_string(previous))));
    }
    seen = true;
    previous = *t;
  }
  return {};
}

}  // namespace

Result<Ledger> backward_run(const FdSettings& settings, const Timetable& timetable,
                                         const FdModel& model) {
  const std::size_t rows = timetable.event_count();
  if (rows == 0) return fail(Error("Empty Timetable: there is no event to start the grid from"));
  MORVIK_TRY(check_time_order(timetable));

  auto start = row_time(timetable, rows - 1);
  MORVIK_TRY(start);
  auto offset = model.grid_offset();
  MORVIK_TRY(offset);
  const Mesher mesher = Mesher::uniform(settings.n_x, settings.max_x, *offset);
  Ledger ledger(mesher.size());
  Rollback rollback(mesher, model.step_operator(), *start, timestep_millis(settings.timestep));
  LiveTracks live(timetable);

  for (std::size_t i = rows; i-- > 0;) {
    auto t = row_time(timetable, i);
    MORVIK_TRY(t);
    MORVIK_TRY(rollback.roll_to(*t, live.for_row(ledger, i)));
    MORVIK_TRY(apply_row(timetable, i, *t, ledger, mesher, model, settings.flags, live.last_read(timetable, i)),
               engine_error::at_event(timetable.event_text(i)));
  }
  MORVIK_TRY(rollback.roll_to(settings.pricing_ts, live.for_price(ledger)));
  return ledger;
}

Result<double> read_price(const Ledger& ledger, std::uint64_t n_x) {
  auto track = ledger.track_value(0);
  MORVIK_TRY(track);
  return (**track)[static_cast<std::size_t>(n_x)];
}

}  // namespace morvik::fd
