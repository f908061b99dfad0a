#include "core/fd/backward_run.hpp"

#include <limits>
#include <string>

#include "core/fd/fd_grid.hpp"

namespace morvik::fd {

namespace {

// The ladder only moves down; once it would pass the earliest representable
// time it stays there, below every event and the pricing time.
std::int64_t ladder_below(std::int64_t d, std::int64_t dt) {
  std::int64_t next = 0;
  if (__builtin_sub_overflow(d, dt, &next)) return std::numeric_limits<std::int64_t>::min();
  return next;
}

Result<ValueVector> event_amount(const Timetable& timetable, std::size_t i, std::int64_t t,
                                              const FdGrid& grid, const FdModel& model) {
  auto quantity = timetable.event_quantity(i);
  MORVIK_TRY(quantity);
  const double q = *quantity;
  auto unit = timetable.event_unit(i);
  MORVIK_TRY(unit);
  if (*unit == nullptr) return fail(engine_error::event_spec("Missing Unit Name"));
  const Unit& u = **unit;
  switch (u.kind) {
    case UnitKind::Track: {
      auto value = grid.ledger().track_value(u.track);
      MORVIK_TRY(value);
      ValueVector amount = (*value)->clone();
      for (double& x : amount) x = q * x;
      return amount;
    }
    case UnitKind::Asset: {
      auto amount = model.asset_value(u.name, t, q, grid.view());
      MORVIK_TRY(amount);
      return std::move(*amount);
    }
    case UnitKind::Batch:
      return fail(timetable.find_batch(u.name));
    case UnitKind::Empty:
      return fail(engine_error::event_spec("Unknown Unit"));
    case UnitKind::Snapper:
      return fail(engine_error::unsupported("Snapper in FD: " + u.name));
    case UnitKind::Snap:
      return fail(engine_error::unsupported("Snap in FD: " + u.name));
    case UnitKind::Phrase:
      return fail(engine_error::unsupported("Phrase in FD: " + u.name));
  }
  return fail(engine_error::event_spec("Unknown Unit"));
}

Result<void> apply_row(const Timetable& timetable, std::size_t i, std::int64_t t, FdGrid& grid,
                                    const FdModel& model, Flags flags) {
  auto amount = event_amount(timetable, i, t, grid, model);
  MORVIK_TRY(amount);
  auto op = timetable.event_op(i);
  MORVIK_TRY(op);
  auto track = timetable.event_track(i);
  MORVIK_TRY(track);
  auto applied = grid.ledger().apply_event(*op, *track, std::move(*amount), i, flags);
  MORVIK_TRY(applied);
  return {};
}

// A null time has no place on the ladder; reading the slot would invent one.
Result<std::int64_t> row_time(const Timetable& timetable, std::size_t i) {
  auto t = timetable.event_time(i);
  if (!t) return fail(engine_error::at_event(timetable.event_text(i))(Error("No event time")));
  return *t;
}

}  // namespace

Result<Ledger> backward_run(const FdSettings& settings, const Timetable& timetable,
                                         const FdModel& model) {
  const std::size_t rows = timetable.event_count();
  if (rows == 0) return fail(Error("Empty Timetable: there is no event to start the grid from"));

  auto start = row_time(timetable, rows - 1);
  MORVIK_TRY(start);
  auto built = FdGrid::build(settings.n_x, settings.max_x, *start, model);
  MORVIK_TRY(built);
  FdGrid& grid = *built;

  const std::int64_t dt = timestep_millis(settings.timestep);
  std::int64_t d = ladder_below(*start, dt);
  auto step_to = [&](std::int64_t target) -> Result<void> {
    MORVIK_TRY(grid.roll_back(model, target));
    return {};
  };

  for (std::size_t i = rows; i-- > 0;) {
    auto t = row_time(timetable, i);
    MORVIK_TRY(t);
    for (; d > *t; d = ladder_below(d, dt)) {
      MORVIK_TRY(step_to(d));
    }
    MORVIK_TRY(step_to(*t));
    MORVIK_TRY(apply_row(timetable, i, *t, grid, model, settings.flags), engine_error::at_event(timetable.event_text(i)));
  }
  for (; d > settings.pricing_ts; d = ladder_below(d, dt)) {
    MORVIK_TRY(step_to(d));
  }
  MORVIK_TRY(step_to(settings.pricing_ts));
  return std::move(grid.ledger());
}

Result<double> read_price(const Ledger& ledger, std::uint64_t n_x) {
  auto track = ledger.track_value(0);
  MORVIK_TRY(track);
  return (**track)[static_cast<std::size_t>(n_x)];
}

}  // namespace morvik::fd
