#include "core/run_limits.hpp"

#include <algorithm>
#include <string>

#include "core/memory_limit.hpp"

namespace morvik {

namespace {

struct Shape {
  std::uint64_t rows = 0;
  std::uint64_t tracks = 0;
  std::uint64_t choice_rows = 0;  // rows whose op is a choice (> or <)
};

Shape shape_of(const Timetable& timetable) {
  Shape shape;
  shape.rows = timetable.event_count();
  shape.tracks = std::max<std::uint64_t>(timetable.track_count(), 1);
  for (std::size_t i = 0; i < timetable.event_count(); ++i) {
    const auto op = timetable.event_op(i);
    if (op && (op->kind == OpKind::Max || op->kind == OpKind::Min)) ++shape.choice_rows;
  }
  return shape;
}

std::string count_text(long double x) {
  if (x >= 1.8e19L) return "more than 18446744073709551615";
  return std::to_string(static_cast<std::uint64_t>(x));
}

std::string plural(std::uint64_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "300 rows, 2 tracks and the CASHFLOW records" and the record vectors.
std::string describe(const Shape& shape, Flags flags, std::uint64_t& record_vectors) {
  std::string text = plural(shape.rows, "row", "rows") + ", " + plural(shape.tracks, "track", "tracks");
  record_vectors = 0;
  if (flags & kFlagCashflow) {
    record_vectors += shape.rows;
    text += ", the CASHFLOW records";
  }
  if (flags & kFlagChoices) {
    record_vectors += shape.choice_rows;
    text += ", the CHOICES records";
  }
  return text;
}

Result<void> check(std::string_view key, std::uint64_t width, std::uint64_t vectors,
                               const std::string& what) {
  auto fits = check_run_fits(RunFootprint{key, width, vectors, what});
  if (!fits) return fail(Error(std::move(fits.error())));
  return {};
}

}  // namespace

GridWork grid_work(const fd::FdSettings& settings, const Timetable& timetable) {
  GridWork work;
  work.nodes = 2 * settings.n_x + 1;
  work.tracks = std::max<std::uint64_t>(timetable.track_count(), 1);
  const std::size_t rows = timetable.event_count();
  work.steps = static_cast<long double>(rows) + 1;
  if (rows == 0) return work;
  const auto start = timetable.event_time(rows - 1);
  if (!start) return work;  // the run refuses a null start itself
  std::int64_t low = settings.pricing_ts;
  for (std::size_t i = 0; i < rows; ++i) {
    if (const auto t = timetable.event_time(i)) low = std::min(low, *t);
  }
  const std::int64_t dt = std::max<std::int64_t>(fd::timestep_millis(settings.timestep), 1);
  if (*start > low) {
    // Ladder points strictly between the start and the lowest time.
    // The difference of two int64 fits in uint64 when start > low.
    const std::uint64_t span = static_cast<std::uint64_t>(*start) - static_cast<std::uint64_t>(low);
    const auto step = static_cast<std::uint64_t>(dt);
    const std::uint64_t points = span / step + (span % step != 0 ? 1 : 0) - 1;
    work.steps += static_cast<long double>(points);
  }
  return work;
}

Result<void> check_grid_work(const fd::FdSettings& settings, const Timetable& timetable) {
  const GridWork work = grid_work(settings, timetable);
  if (work.node_steps() <= static_cast<long double>(settings.max_node_steps)) return {};
  return fail(Error(
      "The grid would take " + count_text(work.steps) + " time steps x " + std::to_string(work.nodes) + " nodes x " +
      plural(work.tracks, "track", "tracks") + " = " + count_text(work.node_steps()) +
      " node-steps, more than the limit of " + std::to_string(settings.max_node_steps) +
      ": check the event times, PRICING_TS and TIMESTEP, or raise the limit with the key 'MAX_NODE_STEPS' of "
      "the FD block"));
}

Result<void> check_paths_fit(std::string_view key, std::uint64_t width, const Timetable& timetable,
                                         Flags flags, std::optional<std::uint64_t> regressors) {
  const Shape shape = shape_of(timetable);
  std::uint64_t records = 0;
  std::string what = describe(shape, flags, records);
  if (regressors) {
    // Per choice row: the running discount and each regressor (counted as
    // one value per path), and a byte per path for the decision; the
    // pathwise ledger beside the main one (one vector per track); the fit's
    // gathered candidates (index, amount, target).
    // (The settings allow at most 200 basis terms, so few regressors.)
    records += shape.choice_rows * (1 + *regressors) + shape.choice_rows / 8 + 1 + shape.tracks + 3;
    what += ", the REGRESSION captures";
  }
  // The valuation pass keeps one vector per row until settlement, the ledger
  // one per track, and a few are at work at once (discount, asset value,
  // amount, product).
  return check(key, width, shape.rows + shape.tracks + 4 + records, what);
}

Result<void> check_grid_fits(const fd::FdSettings& settings, const Timetable& timetable) {
  const Shape shape = shape_of(timetable);
  std::uint64_t records = 0;
  const std::string what = describe(shape, settings.flags, records);
  // One vector per track, the nodes, the three bands, the elimination's
  // multipliers and pivots, and an event's amount.
  // 2·N_X + 1 nodes: two vectors of N_X each (the last node is lost in "about").
  return check("N_X", settings.n_x, 2 * (shape.tracks + 7 + records), what);
}

}  // namespace morvik
