#include "core/run_limits.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/timetable/track_reach.hpp"
#include "core/market/dataset.hpp"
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
    if (op && is_choice(op->kind)) ++shape.choice_rows;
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

namespace {

// The rungs `Rollback::roll_to` visits above `stop`, from `rung` down: every
// rung - j·dt above the stop, the ladder staying at the earliest time once it
// would pass it. Moves `rung` as the roll does.
long double rungs_above(std::int64_t& rung, std::int64_t stop, std::int64_t dt) {
  if (rung <= stop) return 0;
  // The difference of two int64 fits in uint64 when rung > stop.
  const std::uint64_t span = static_cast<std::uint64_t>(rung) - static_cast<std::uint64_t>(stop);
  const std::uint64_t count = (span - 1) / static_cast<std::uint64_t>(dt) + 1;
  // GCC's 128-bit integer: the product count·dt may not fit in 64 bits.
  __extension__ using wide = __int128;
  const wide next = static_cast<wide>(rung) - static_cast<wide>(count) * dt;
  rung = next < std::numeric_limits<std::int64_t>::min() ? std::numeric_limits<std::int64_t>::min()
                                                         : static_cast<std::int64_t>(next);
  return static_cast<long double>(count);
}

}  // namespace

GridWork grid_work(const fd::FdSettings& settings, const Timetable& timetable) {
  GridWork work;
  work.nodes = 2 * settings.n_x + 1;
  work.tracks = std::max<std::uint64_t>(timetable.track_count(), 1);
  const std::size_t rows = timetable.event_count();
  work.steps = static_cast<long double>(rows) + 1;
  work.track_steps = work.steps * static_cast<long double>(work.tracks);
  if (rows == 0) return work;
  const auto start = timetable.event_time(rows - 1);
  if (!start) return work;  // the run refuses a null start itself

  // done[i]: the steps taken up to and including the stop at row i, walking
  // the ladder as the rollback does; the last entry is the stop at PRICING_TS.
  const std::int64_t dt = std::max<std::int64_t>(fd::timestep_millis(settings.timestep), 1);
  std::int64_t rung = 0;  // the first rung below the start, as the rollback lays it
  if (__builtin_sub_overflow(*start, dt, &rung)) rung = std::numeric_limits<std::int64_t>::min();
  std::vector<long double> done(rows + 1, 0.0L);
  long double steps = 0;
  for (std::size_t i = rows; i-- > 0;) {
    // A row without a time fails where the roll meets it: count it as a stop.
    if (const auto t = timetable.event_time(i)) steps += rungs_above(rung, *t, dt);
    done[i] = ++steps;
  }
  steps += rungs_above(rung, settings.pricing_ts, dt);
  done[rows] = ++steps;
  work.steps = steps;

  // Each track is rolled from the stop below the row that writes it first
  // (going backwards) down to the stop of the earliest row that refers to it;
  // the price goes on to PRICING_TS. See backward_run's LiveTracks.
  const TrackReach reach = track_reach(timetable);
  work.track_steps = 0;
  for (std::size_t k = 0; k < reach.latest.size(); ++k) {
    if (reach.latest[k] == TrackReach::kNever) continue;
    const long double until = k == 0 ? done[rows] : done[reach.earliest[k]];
    work.track_steps += until - done[reach.latest[k]];
  }
  return work;
}

namespace {

// The span the ladder covers: from the latest row down to the earliest of
// the rows and PRICING_TS. Beyond kMaxGridYears no contract is meant: a
// time read in the wrong unit, or a sentinel such as the smallest int64.
// The node-steps count alone misses such a span when the grid is small
// (a few nodes, a long TIMESTEP): 292 million years of 0.25-year steps on
// 17 nodes are 2e10 node-steps, under the default limit, yet each step
// costs far more than its nodes (about 110 ns), so the roll takes minutes.
Result<void> check_grid_span(const fd::FdSettings& settings, const Timetable& timetable) {
  std::optional<std::int64_t> latest, earliest;
  std::size_t earliest_row = 0;
  for (std::size_t i = 0; i < timetable.event_count(); ++i) {
    const auto t = timetable.event_time(i);
    if (!t) continue;  // the run refuses it where the roll meets it
    if (!latest || *t > *latest) latest = *t;
    if (!earliest || *t < *earliest) {
      earliest = *t;
      earliest_row = i;
    }
  }
  if (!latest) return {};
  const bool from_pricing = settings.pricing_ts < *earliest;
  const std::int64_t low = from_pricing ? settings.pricing_ts : *earliest;
  const long double years =
      (static_cast<long double>(*latest) - static_cast<long double>(low)) / static_cast<long double>(kMillisPerYear);
  if (years <= static_cast<long double>(kMaxGridYears)) return {};
  const std::string low_text = from_pricing ? "PRICING_TS " + std::to_string(low)
                                            : "row " + std::to_string(earliest_row) + " at " + std::to_string(low);
  return fail(Error(
      "The grid would roll back over " + count_text(years) + " years, from the latest row at " +
      std::to_string(*latest) + " to " + low_text + ", more than the limit of " + std::to_string(kMaxGridYears) +
      " years a grid spans: check the event times (milliseconds since the epoch) and PRICING_TS"));
}

}  // namespace

Result<void> check_grid_work(const fd::FdSettings& settings, const Timetable& timetable) {
  const GridWork work = grid_work(settings, timetable);
  if (work.node_steps() <= static_cast<long double>(settings.max_node_steps)) {
    return check_grid_span(settings, timetable);
  }
  return fail(Error(
      "The grid would take " + count_text(work.steps) + " time steps x " + std::to_string(work.nodes) +
      " nodes, rolling its " + plural(work.tracks, "track", "tracks") + " for " + count_text(work.track_steps) +
      " track-steps: " + count_text(work.node_steps()) + " node-steps, more than the limit of " +
      std::to_string(settings.max_node_steps) +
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
