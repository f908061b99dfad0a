#include "core/fd/backward_run.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "core/fd/mesher.hpp"
#include "core/fd/rollback.hpp"
#include "core/timetable/track_reach.hpp"
#include "core/text.hpp"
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
    if (quantity != 1.0) scale(amount, quantity);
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
    numbers_.clear();
    ledger.for_each_track([&](std::uint64_t k, double* values) {
      if (k == 0 || reach_.read_at_or_below(k, row)) {
        tracks_.push_back(values);
        numbers_.push_back(k);
      }
    });
    return tracks_;
  }

  // The track numbers of the last for_row, in the same order.
  std::span<const std::uint64_t> numbers() const { return numbers_; }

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
  std::vector<std::uint64_t> numbers_;
};

bool is_choice_row(const Timetable& timetable, std::size_t row) {
  auto op = timetable.event_op(row);
  return op && is_choice(op->kind);
}

// Continuous exercise (FD key EXERCISE = CONTINUOUS) by the operator
// splitting of Ikonen and Toivanen (2004). Taking a choice after each
// Crank-Nicolson step (the default) prices an option exercisable at those
// dates only: for an American option that discrete exercise is the largest
// error by far, first order in the step. Splitting solves each step with the
// exercise instead: a choice row at a stop reached by one step of length δ
// records its multiplier λ = (value after the choice − value before) / δ,
// the rate at which exercise lifts (Max) or cuts (Min) the track there. When
// the next stop is one step δ' further down and carries a choice on the same
// track, that step solves A·Ṽ = B·V − δ'·λ (in the engine's sign, whose A
// and B are the negated Crank-Nicolson matrices: the exercise is inside the
// implicit half of the step), the values are taken down to Ṽ − δ'·λ, and the
// choice is applied on them, giving the next λ. Elsewhere (the first choice,
// a gap of several steps, a stop without a choice on the track) nothing is
// added and the choice is taken as by default. The multiplier is the
// discrete complementarity's own: at most O(δ) where the choice binds, 0
// elsewhere.
class ContinuousExercise {
 public:
  ContinuousExercise(std::size_t width, bool on) : width_(width), on_(on) {}

  bool on() const { return on_; }

  // Before the rollback goes from its grid time down to the stop of row
  // `row` (time t): the addends of the step onto it, aligned with `numbers`,
  // or an empty span when there is none.
  std::span<const double* const> prepare(const Timetable& timetable, std::size_t row, std::int64_t t,
                                         std::int64_t grid_time, double delta,
                                         std::span<const std::uint64_t> numbers) {
    injected_.clear();
    if (delta <= 0.0) return {};
    addends_.assign(numbers.size(), nullptr);
    for (std::size_t k = 0; k < numbers.size(); ++k) {
      const std::uint64_t j = numbers[k];
      if (j >= set_at_.size() || set_at_[j] != grid_time || !chooses_at(timetable, row, t, j)) continue;
      std::vector<double>& lambda = lambda_[j];
      std::vector<double>& addend = addend_[j];
      addend.resize(width_);
      for (std::size_t p = 0; p < width_; ++p) addend[p] = -(delta * lambda[p]);
      addends_[k] = addend.data();
      injected_.push_back({k, j});
    }
    if (injected_.empty()) return {};
    return addends_;
  }

  // After the step: the values taken down by δ'·λ where an addend went in.
  void finish_step(std::span<double* const> tracks) {
    for (const auto& [k, j] : injected_) {
      double* v = tracks[k];
      const double* a = addend_[j].data();
      for (std::size_t p = 0; p < width_; ++p) v[p] = v[p] + a[p];
    }
    injected_.clear();
  }

  // The grid time moved to `grid_time` by one step of `delta` years (0: no
  // step, or several).
  void arrive(std::int64_t grid_time, double delta) {
    from_ = stop_;
    stop_ = grid_time;
    delta_ = delta;
  }

  // Around a choice row on track `track`: whether its lift is recorded, the
  // values before it, and the multiplier from the values after it. A lift
  // is a rate only where the track was already chosen at the stop one step
  // above: the first choice of a chain cuts values that never met it (a
  // callable's principal above the call price) in one jump, which says
  // nothing about how fast exercise goes on, so the chain starts from λ = 0
  // there, as the splitting starts from feasible values.
  bool records(std::uint64_t track) {
    if (!on_ || track == kNoTrack) return false;
    if (track >= chose_at_.size()) {
      chose_at_.resize(track + 1, kNever);
      chose_before_.resize(track + 1, kNever);
    }
    if (chose_at_[track] != stop_) {
      chose_before_[track] = chose_at_[track];
      chose_at_[track] = stop_;
    }
    return delta_ > 0.0 && from_ != kNever && chose_before_[track] == from_;
  }
  void before(const Ledger& ledger, std::uint64_t track) {
    before_.resize(width_);
    auto values = ledger.track_value(track);
    if (values && (*values)->size() == width_) {
      const double* v = (*values)->data();
      std::copy(v, v + width_, before_.begin());
    } else {
      std::fill(before_.begin(), before_.end(), 0.0);  // the choice creates the track
    }
  }
  void after(const Ledger& ledger, std::uint64_t track) {
    auto values = ledger.track_value(track);
    if (!values || (*values)->size() != width_) return;
    if (track >= set_at_.size()) {
      set_at_.resize(track + 1, kNever);
      lambda_.resize(track + 1);
      addend_.resize(track + 1);
    }
    std::vector<double>& lambda = lambda_[track];
    const double* v = (*values)->data();
    const double* b = before_.data();
    const double rate = 1.0 / delta_;
    if (set_at_[track] != stop_) {
      lambda.resize(width_);
      for (std::size_t p = 0; p < width_; ++p) lambda[p] = (v[p] - b[p]) * rate;
      set_at_[track] = stop_;
    } else {  // a further choice on the track at this stop
      for (std::size_t p = 0; p < width_; ++p) lambda[p] += (v[p] - b[p]) * rate;
    }
  }

  static constexpr std::uint64_t kNoTrack = static_cast<std::uint64_t>(-1);

 private:
  // Whether a row at time t, from `row` up, is a choice on track j.
  static bool chooses_at(const Timetable& timetable, std::size_t row, std::int64_t t, std::uint64_t j) {
    for (std::size_t i = row + 1; i-- > 0;) {
      auto ti = timetable.event_time(i);
      if (!ti || *ti != t) return false;
      auto track = timetable.event_track(i);
      if (track && *track == j && is_choice_row(timetable, i)) return true;
    }
    return false;
  }

  static constexpr std::int64_t kNever = std::numeric_limits<std::int64_t>::min();
  std::size_t width_;
  bool on_;
  std::int64_t stop_ = kNever;
  std::int64_t from_ = kNever;  // the stop before, when one step led here
  double delta_ = 0.0;
  std::vector<std::int64_t> chose_at_;      // by track: the latest stop with a choice on it
  std::vector<std::int64_t> chose_before_;  // by track: the one before that
  std::vector<std::int64_t> set_at_;         // by track: the grid time of its multiplier
  std::vector<std::vector<double>> lambda_;  // by track
  std::vector<std::vector<double>> addend_;  // by track: −δ'·λ of the step being taken
  std::vector<const double*> addends_;       // aligned with the step's tracks
  std::vector<std::pair<std::size_t, std::uint64_t>> injected_;
  std::vector<double> before_;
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
  ContinuousExercise exercise(mesher.size(), settings.exercise == Exercise::Continuous);
  exercise.arrive(rollback.time(), 0.0);

  for (std::size_t i = rows; i-- > 0;) {
    auto t = row_time(timetable, i);
    MORVIK_TRY(t);
    if (!exercise.on()) {
      MORVIK_TRY(rollback.roll_to(*t, live.for_row(ledger, i)));
    } else {
      const auto tracks = live.for_row(ledger, i);
      const std::int64_t from = rollback.time();
      const double delta = rollback.single_step(*t);
      const auto addends = exercise.prepare(timetable, i, *t, from, delta, live.numbers());
      MORVIK_TRY(rollback.roll_to(*t, tracks, addends));
      exercise.finish_step(tracks);
      if (rollback.time() != from) exercise.arrive(rollback.time(), delta);
    }
    const std::uint64_t chooser =
        exercise.on() && is_choice_row(timetable, i) ? timetable.event_track(i).value_or(ContinuousExercise::kNoTrack)
                                                 : ContinuousExercise::kNoTrack;
    const bool records = exercise.records(chooser);
    if (records) exercise.before(ledger, chooser);
    MORVIK_TRY(apply_row(timetable, i, *t, ledger, mesher, model, settings.flags, live.last_read(timetable, i)),
               engine_error::at_event(timetable.event_text(i)));
    if (records) exercise.after(ledger, chooser);
  }
  MORVIK_TRY(rollback.roll_to(settings.pricing_ts, live.for_price(ledger)));
  return ledger;
}

Result<double> read_price(const Ledger& ledger, std::uint64_t n_x) {
  auto track = ledger.track_value(0);
  MORVIK_TRY(track);
  const double price = (**track)[static_cast<std::size_t>(n_x)];
  // The inputs were read finite, so a NaN or an infinity here is the grid's
  // own overflow (node values past the double's range): a price it is not.
  if (!std::isfinite(price)) {
    return fail(Error(fill("the grid gave a non-finite price ({}) from finite inputs: its node values overflow; "
                           "narrow MAX_X (about 6 standard deviations of the grid coordinate suffice)",
                           {format_f64(price)})));
  }
  return price;
}

}  // namespace morvik::fd
