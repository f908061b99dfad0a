#include "core/fd/backward_run.hpp"

#include <limits>
#include <string>

#include "core/fd/fd_grid.hpp"
#include "core/interrupt.hpp"

namespace morvik::fd {

namespace {

// The ladder only moves down; once it would pass the earliest representable
// time it stays there, below every event and the pricing time.
std::int64_t ladder_below(std::int64_t d, std::int64_t dt) {
  std::int64_t next = 0;
  if (__builtin_sub_overflow(d, dt, &next)) return std::numeric_limits<std::int64_t>::min();
  return next;
}

Result<ValueVector, EngineError> event_amount(const Timetable& timetable, std::size_t i, std::int64_t t,
                                              const FdGrid& grid, const FdModel& model) {
  auto quantity = timetable.event_quantity(i);
  if (!quantity) return fail(EngineError::op_failed(quantity.error()));
  const double q = *quantity;
  auto unit = timetable.event_unit(i);
  if (!unit) return fail(EngineError::op_failed(unit.error()));
  if (*unit == nullptr) return fail(EngineError::event_spec("Missing Unit Name"));
  const Unit& u = **unit;
  switch (u.kind) {
    case UnitKind::Track: {
      auto value = grid.ledger().track_value(u.track);
      if (!value) return fail(EngineError::ledger_failed(value.error()));
      ValueVector amount = (*value)->clone();
      for (double& x : amount) x = q * x;
      return amount;
    }
    case UnitKind::Asset: {
      auto amount = model.asset_value(u.name, t, q, grid.view());
      if (!amount) return fail(EngineError::model_failed(amount.error()));
      return std::move(*amount);
    }
    case UnitKind::Batch:
      return fail(EngineError::op_failed(timetable.find_batch(u.name)));
    case UnitKind::Empty:
      return fail(EngineError::event_spec("Unknown Unit"));
    case UnitKind::Snapper:
      return fail(EngineError::unsupported("Snapper in FD: " + u.name));
    case UnitKind::Snap:
      return fail(EngineError::unsupported("Snap in FD: " + u.name));
    case UnitKind::Phrase:
      return fail(EngineError::unsupported("Phrase in FD: " + u.name));
  }
  return fail(EngineError::event_spec("Unknown Unit"));
}

Result<void, EngineError> apply_row(const Timetable& timetable, std::size_t i, std::int64_t t, FdGrid& grid,
                                    const FdModel& model, Flags flags) {
  auto amount = event_amount(timetable, i, t, grid, model);
  if (!amount) return fail(std::move(amount.error()));
  auto op = timetable.event_op(i);
  if (!op) return fail(EngineError::op_failed(op.error()));
  auto track = timetable.event_track(i);
  if (!track) return fail(EngineError::op_failed(track.error()));
  auto applied = grid.ledger().apply_event(*op, *track, std::move(*amount), i, flags);
  if (!applied) return fail(EngineError::ledger_failed(applied.error()));
  return {};
}

EngineError at_event(const Timetable& timetable, std::size_t i, const EngineError& cause) {
  return EngineError::at_event(timetable.event_text(i), cause.render());
}

// A null time has no place on the ladder; reading the slot would invent one.
Result<std::int64_t, EngineError> row_time(const Timetable& timetable, std::size_t i) {
  auto t = timetable.event_time(i);
  if (!t) return fail(EngineError::at_event(timetable.event_text(i), "No event time"));
  return *t;
}

}  // namespace

Result<Ledger, EngineError> backward_run(const FdSettings& settings, const Timetable& timetable,
                                         const FdModel& model) {
  const std::size_t rows = timetable.event_count();
  if (rows == 0) return fail(EngineError::message("Empty Timetable: there is no event to start the grid from"));

  auto start = row_time(timetable, rows - 1);
  if (!start) return fail(std::move(start.error()));
  auto built = FdGrid::build(settings.n_x, settings.max_x, *start, model);
  if (!built) return fail(EngineError::model_failed(built.error()));
  FdGrid& grid = *built;

  const std::int64_t dt = timestep_millis(settings.timestep);
  std::int64_t d = ladder_below(*start, dt);
  auto step_to = [&](std::int64_t target) -> Result<void, EngineError> {
    if (interrupt_requested(grid.node_count())) return fail(interrupted_error());
    if (auto ok = grid.roll_back(model, target); !ok) return fail(EngineError::model_failed(ok.error()));
    return {};
  };

  for (std::size_t i = rows; i-- > 0;) {
    auto t = row_time(timetable, i);
    if (!t) return fail(std::move(t.error()));
    for (; d > *t; d = ladder_below(d, dt)) {
      if (auto ok = step_to(d); !ok) return fail(std::move(ok.error()));
    }
    if (auto ok = step_to(*t); !ok) return fail(std::move(ok.error()));
    if (auto ok = apply_row(timetable, i, *t, grid, model, settings.flags); !ok) {
      return fail(at_event(timetable, i, ok.error()));
    }
  }
  for (; d > settings.pricing_ts; d = ladder_below(d, dt)) {
    if (auto ok = step_to(d); !ok) return fail(std::move(ok.error()));
  }
  if (auto ok = step_to(settings.pricing_ts); !ok) return fail(std::move(ok.error()));
  return std::move(grid.ledger());
}

Result<double, EngineError> read_price(const Ledger& ledger, std::uint64_t n_x) {
  auto track = ledger.track_value(0);
  if (!track) return fail(EngineError::ledger_failed(track.error()));
  return (**track)[static_cast<std::size_t>(n_x)];
}

}  // namespace morvik::fd
