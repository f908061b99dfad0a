/*
 * Settles events into tracks, vectors with one value per path, and on request keeps the cashflows
 * and choices behind those values. Plus adds an amount, Max and Min choose between it and the
 * track, and a condition blends the two. Choices and conditions also change cashflows already
 * recorded for the track: a choice only notes a cut per path, which is folded into the records
 * before they are scaled or handed out. Events falling from last to first take the cheap append
 * path; other orders go through an index or a search. Ledgers filled on separate blocks of paths
 * can be joined into one.
 */
#include "core/ledger/ledger.hpp"

#include <algorithm>
#include <cstring>

namespace morvik {

namespace {

// A vector of `width` elements: moved when it already has them, else the one
// element repeated.
ValueVector stretched(ValueVector v, std::size_t width) {
  // Callers run check_length first, so a vector that is not `width` long has exactly one element
  // and v[0] exists.
  if (v.size() == width) return v;
  return ValueVector::filled(width, v[0]);
}

// Strict comparison of the choice; a NaN on either side is false.
inline bool takes_alternative(OpKind kind, double x, double t) { return kind == OpKind::Max ? x > t : x < t; }

// Leaves the entries in rising event order. Events 9, 5, 2 take one linear check and a reversal to
// become 2, 5, 9; a single step upward, as in 9, 2, 5, sends the whole list to the sort.
template <class Entry, class EventOf>
void sort_by_event(std::vector<Entry>& entries, EventOf event_of) {
  // Settlement appends in falling row order; reversing is then enough.
  const bool falling = std::is_sorted(entries.begin(), entries.end(),
                                      [&](const Entry& a, const Entry& b) { return event_of(a) > event_of(b); });
  if (falling) {
    std::reverse(entries.begin(), entries.end());
  } else {
    std::sort(entries.begin(), entries.end(),
              [&](const Entry& a, const Entry& b) { return event_of(a) < event_of(b); });
  }
}

}  // namespace

Ledger::Ledger(std::size_t width) : width_(width) {}

// The contents are unspecified: new memory or whatever the last user left. Every caller has to
// write all `width_` elements before reading any.
ValueVector Ledger::buffer() {
  if (spare_.empty()) return ValueVector::uninitialized(width_);
  ValueVector out = std::move(spare_.back());
  spare_.pop_back();
  return out;
}

// Only full-width vectors enter the pool, which is why buffer() can hand one out without looking
// at its size. Anything else, a single value included, is simply dropped.
void Ledger::recycle(ValueVector v) {
  if (v.size() == width_ && width_ != 1 && spare_.size() < kSpares) spare_.push_back(std::move(v));
}

bool Ledger::present(std::uint64_t track) const { return track < present_.size() && present_[track]; }

// The track number is the index, so the first use of track 7 makes slots 0 to 7 and marks only
// slot 7 present. Both containers grow together, which lets present() check the bound of one for
// both. Growing may move the slots, so do not hold the returned reference across the creation of
// another track.
ValueVector& Ledger::install(std::uint64_t track, ValueVector values) {
  if (track >= tracks_.size()) {
    tracks_.resize(track + 1);
    present_.resize(track + 1, false);
  }
  tracks_[track] = std::move(values);
  present_[track] = true;
  return tracks_[track];
}

// An unknown track starts at zero on every path. The explicit fill is needed because buffer() may
// return a used vector.
ValueVector& Ledger::find_or_create(std::uint64_t track) {
  if (present(track)) return tracks_[track];
  ValueVector zeros = buffer();
  std::fill(zeros.begin(), zeros.end(), 0.0);
  return install(track, std::move(zeros));
}

void Ledger::create_with(std::uint64_t track, ValueVector amount) {
  // 0 + x on every path: the bits that adding the amount to a fresh track of
  // zeros gives (a -0.0 becomes +0.0), without the zeros.
  if (amount.size() == width_) {
    for (double& x : amount) x = 0.0 + x;
    install(track, std::move(amount));
    return;
  }
  // Here the amount is a single value and the width is not 1, so the sum 0 + x is worked out once
  // and repeated over the paths.
  ValueVector values = buffer();
  const double x = 0.0 + amount[0];
  std::fill(values.begin(), values.end(), x);
  recycle(std::move(amount));
  install(track, std::move(values));
}

// Accepts one value for all paths or one per path. The loops below rely on this when they pick a
// step of 0 or 1.
Result<void> Ledger::check_length(const ValueVector& v) const {
  if (v.size() == 1 || v.size() == width_) return {};
  return fail(vector_error::length_mismatch(width_, v.size()));
}

// Null until a cashflow has really been stored. A slot made by reserve_cashflows alone does not
// count, so it is not reported by take_cashflows either.
Ledger::TrackRecords* Ledger::records_of(std::uint64_t track) {
  if (track >= cashflows_.size() || !has_cashflows_[track]) return nullptr;
  return &cashflows_[track];
}

// Makes the slot but leaves has_cashflows_ unset; store_cashflow sets it.
Ledger::TrackRecords& Ledger::records_for(std::uint64_t track) {
  if (track >= cashflows_.size()) {
    cashflows_.resize(track + 1);
    has_cashflows_.resize(track + 1, false);
  }
  return cashflows_[track];
}

void Ledger::reserve_cashflows(std::uint64_t track, std::size_t count) { records_for(track).records.reserve(count); }

// Writes the pending choices into the records. cut[p] is the number of leading records given up on
// path p: with five records and cut[p] = 3, records 0, 1 and 2 become zero there and 3 and 4 stay.
// One number per path is enough because a later choice gives up everything stored so far, which
// includes all that an earlier one did.
void Ledger::fold_cuts(TrackRecords& r) {
  if (!r.has_cut) return;
  const std::uint64_t* cut = r.cut.data();
  for (std::size_t k = 0; k < r.records.size(); ++k) {
    double* a = r.records[k].amount.data();
    for (std::size_t p = 0; p < width_; ++p) {
      if (k < cut[p]) a[p] = 0.0;
    }
  }
  // The zeros now stand in the amounts themselves, so the counts start over.
  std::fill(r.cut.begin(), r.cut.end(), 0);
  r.has_cut = false;
}

// Expects a full-width amount, since folding and scaling write every path of a record. Records
// stay in the order they arrive, because the cuts count positions in that order.
void Ledger::store_cashflow(std::uint64_t event, std::uint64_t track, ValueVector amount) {
  TrackRecords& r = records_for(track);
  has_cashflows_[track] = true;
  // An event below all earlier ones cannot have a record yet, so it is appended without a lookup.
  if (event < r.lowest_event) {
    r.lowest_event = event;
    // Once the index exists, this path has to maintain it too: by_event and `dead` must describe
    // every record.
    if (r.indexed) {
      r.by_event.emplace(event, r.records.size());
      r.dead.push_back(false);
    }
    r.records.push_back({event, std::move(amount)});
    return;
  }
  // The first event that is not below the rest builds the index from what is there. After events 9
  // and 5, event 7 maps 9 to position 0 and 5 to position 1, then takes position 2 itself.
  if (!r.indexed) {
    for (std::size_t k = 0; k < r.records.size(); ++k) r.by_event.emplace(r.records[k].event, k);
    r.dead.assign(r.records.size(), false);
    r.indexed = true;
  }
  // A replacing record is a fresh one: appended after every cut so far.
  auto [it, inserted] = r.by_event.emplace(event, r.records.size());
  // The replaced record is marked, not erased: erasing would shift the later positions, which both
  // the cuts and by_event refer to. It is dropped in take_cashflows.
  if (!inserted) {
    r.dead[it->second] = true;
    it->second = r.records.size();
  }
  r.dead.push_back(false);
  r.records.push_back({event, std::move(amount)});
}

// Stores the record only; the track's value is left as it is.
Result<void> Ledger::record_cashflow(std::uint64_t event, std::uint64_t track, ValueVector amount) {
  MORVIK_TRY(check_length(amount));
  store_cashflow(event, track, stretched(std::move(amount), width_));
  return {};
}

void Ledger::record_choice(std::uint64_t event, std::uint64_t track, OwnedBuffer<std::uint64_t> choice) {
  // An event below all earlier ones has no entry yet, so a new one is made without searching.
  if (event < lowest_choice_event_) {
    lowest_choice_event_ = event;
    EventChoices entry{event, {}};
    entry.tracks.push_back({track, std::move(choice)});
    choices_.push_back(std::move(entry));
    return;
  }
  // Not in falling row order: look for the event's entry. Only a caller
  // that does not settle last row first gets here.
  auto e = std::find_if(choices_.begin(), choices_.end(), [&](const EventChoices& c) { return c.event == event; });
  if (e == choices_.end()) {
    EventChoices entry{event, {}};
    entry.tracks.push_back({track, std::move(choice)});
    choices_.push_back(std::move(entry));
    return;
  }
  // A second choice for the same event and track replaces the first.
  for (ChoiceRecord& c : e->tracks) {
    if (c.track == track) {
      c.choice = std::move(choice);
      return;
    }
  }
  // Another track of a known event joins its entry. The second and later tracks of an event in
  // joined() come this way.
  e->tracks.push_back({track, std::move(choice)});
}

Result<void> Ledger::apply_event(Op op, std::uint64_t track, ValueVector amount, std::uint64_t event,
                                              Flags flags) {
  if (op.kind == OpKind::NoOp || op.kind == OpKind::Named) {
    // The track is created even though the op fails, so it reads as zeros afterwards. A wrong
    // length, checked below, fails before any track is touched.
    find_or_create(track);
    return fail(ledger_error::op_apply_failed()(op_error::unknown_op(op.text())));
  }
  MORVIK_TRY(check_length(amount));

  if (op.kind == OpKind::Plus) {
    if (flags & kFlagCashflow) {
      // The record holds the same values as the amount, so the track can be
      // summed from it and the amount needs no copy.
      ValueVector& t = find_or_create(track);
      // The record must have full width even when the amount is a single value, because later
      // choices and conditions change it path by path.
      ValueVector record = stretched(std::move(amount), width_);
      (void)plus_assign(t, record);  // lengths checked above
      store_cashflow(event, track, std::move(record));
    } else if (!present(track)) {
      create_with(track, std::move(amount));
    } else {
      (void)plus_assign(tracks_[track], amount);
      recycle(std::move(amount));
    }
    return {};
  }

  find_or_create(track);
  MORVIK_TRY(settle_choice(op.kind, track, amount, event, flags, nullptr));
  recycle(std::move(amount));
  return {};
}

// Works like apply_event with no flags, but only borrows the amount, so the caller can use the
// same vector again.
Result<void> Ledger::apply_unrecorded(Op op, std::uint64_t track, const ValueVector& amount,
                                                   std::uint64_t event) {
  if (op.kind == OpKind::NoOp || op.kind == OpKind::Named) {
    find_or_create(track);
    return fail(ledger_error::op_apply_failed()(op_error::unknown_op(op.text())));
  }
  MORVIK_TRY(check_length(amount));
  if (op.kind == OpKind::Plus) {
    if (present(track)) {
      (void)plus_assign(tracks_[track], amount);  // lengths checked above
      return {};
    }
    // 0 + x on every path, as in create_with.
    ValueVector values = buffer();
    const double* x = amount.data();
    // A step of 0 reads x[0] for every path: the single amount 2.5 over three paths gives 2.5
    // three times. The same device is used in the methods below.
    const std::size_t step = amount.size() == 1 ? 0 : 1;
    double* v = values.data();
    for (std::size_t p = 0; p < width_; ++p) v[p] = 0.0 + x[p * step];
    install(track, std::move(values));
    return {};
  }
  find_or_create(track);
  return settle_choice(op.kind, track, amount, event, 0, nullptr);
}

// `exercise` holds one byte per path, nonzero where the amount is taken; null leaves the decision
// to the comparison. For an op that is not a choice it is ignored.
Result<void> Ledger::apply_choice(Op op, std::uint64_t track, ValueVector amount, std::uint64_t event,
                                               Flags flags, const std::uint8_t* exercise) {
  if (!is_choice(op.kind)) return apply_event(op, track, std::move(amount), event, flags);
  MORVIK_TRY(check_length(amount));
  MORVIK_TRY(settle_choice(op.kind, track, amount, event, flags, exercise));
  recycle(std::move(amount));
  return {};
}

// Needs a checked amount length. First records what the choice does, then changes the track.
Result<void> Ledger::settle_choice(OpKind kind, std::uint64_t track, const ValueVector& amount,
                                                std::uint64_t event, Flags flags, const std::uint8_t* exercise) {
  ValueVector& t = find_or_create(track);
  // Max or Min: every comparison uses the track as it was before the choice.
  const bool cashflow = (flags & kFlagCashflow) != 0;
  const bool choices = (flags & kFlagChoices) != 0;
  // This block must run before the track is overwritten. With Max, amount 5 and track 3, the test
  // 5 > 3 takes the amount; after the assignment it would read 5 > 5 and record that it was not
  // taken.
  if (cashflow || choices) {
    const double* x = amount.data();
    const std::size_t x_step = amount.size() == 1 ? 0 : 1;
    const double* tv = t.data();

    TrackRecords* records = cashflow ? records_of(track) : nullptr;
    std::uint64_t* cut = nullptr;
    std::uint64_t cut_at = 0;
    // Without earlier records there is nothing to give up, so no cut is set. The counts are
    // allocated at the first choice that finds records.
    if (records != nullptr && !records->records.empty()) {
      if (records->cut.size() != width_) records->cut.assign(width_, 0);
      cut = records->cut.data();
      // Read before this event's own record is stored. With records at 0 and 1 the cut is 2, the
      // own record lands at position 2, and fold_cuts, which clears positions below the cut,
      // spares it.
      cut_at = records->records.size();
    }
    // A single zero needs no record of its own: where it is taken, the cut on the earlier records
    // says it all.
    const bool record_own = cashflow && !amount.is_scalar_zero();
    ValueVector own = record_own ? buffer() : ValueVector();
    double* o = record_own ? own.data() : nullptr;
    OwnedBuffer<std::uint64_t> choice = choices ? OwnedBuffer<std::uint64_t>(width_, 0) : OwnedBuffer<std::uint64_t>();
    std::uint64_t* c = choices ? choice.data() : nullptr;

    bool any_cut = false;
    for (std::size_t p = 0; p < width_; ++p) {
      const double xp = x[p * x_step];
      // On a tie the track keeps its value and the choice is recorded as 0. With `exercise` given,
      // neither the values nor the kind matter.
      const bool m = exercise != nullptr ? exercise[p] != 0 : takes_alternative(kind, xp, tv[p]);
      if (cut != nullptr && m) {
        cut[p] = cut_at;  // every record so far gives way on this path
        any_cut = true;
      }
      if (o != nullptr) o[p] = m ? xp : 0.0;
      if (c != nullptr) c[p] = m ? 1 : 0;
    }
    // any_cut is set only where `cut` is non-null, which in turn requires `records`, so the
    // pointer is valid here.
    if (any_cut) records->has_cut = true;
    if (record_own) store_cashflow(event, track, std::move(own));
    if (choices) record_choice(event, track, std::move(choice));
  }
  if (exercise != nullptr) {
    // The decision was made elsewhere: the alternative where it was taken,
    // the track's own value everywhere else.
    const double* x = amount.data();
    const std::size_t x_step = amount.size() == 1 ? 0 : 1;
    double* tv = t.data();
    // The bits selected by a mask, not by a branch: the decisions vary from
    // path to path, and a mispredicted branch per path costs more than the
    // select.
    for (std::size_t p = 0; p < width_; ++p) {
      // Subtracting 1 from unsigned zero wraps to all ones and subtracting 0 leaves zero, so the
      // mask takes either every bit of the amount or every bit of the track.
      const std::uint64_t take = std::uint64_t{0} - static_cast<std::uint64_t>(exercise[p] != 0);
      std::uint64_t xb, tb;
      std::memcpy(&xb, x + p * x_step, sizeof xb);
      std::memcpy(&tb, tv + p, sizeof tb);
      tb = (xb & take) | (tb & ~take);
      std::memcpy(tv + p, &tb, sizeof tb);
    }
  } else if (kind == OpKind::Max) {
    (void)max_assign(t, amount);  // lengths checked by the caller (check_length)
  } else {
    (void)min_assign(t, amount);  // lengths checked by the caller (check_length)
  }
  return {};
}

// Sets the track to t·(1 − Y) + x·Y and splits the records the same way. With t = 100, x = 20 and
// Y = 0.25 the track becomes 75 + 5 = 80; earlier records that summed to 100 now sum to 75, and
// the new one holds 5.
Result<void> Ledger::apply_condition(const ValueVector& condition, std::uint64_t track,
                                                  const ValueVector& amount, std::uint64_t event, Flags flags) {
  MORVIK_TRY(check_length(condition));
  MORVIK_TRY(check_length(amount));
  ValueVector& t = find_or_create(track);
  const double* y = condition.data();
  const std::size_t y_step = condition.size() == 1 ? 0 : 1;
  const double* x = amount.data();
  const std::size_t x_step = amount.size() == 1 ? 0 : 1;

  if (flags & kFlagCashflow) {
    if (TrackRecords* r = records_of(track)) {
      // Scaling by (1 - Y) is not exact to defer, so it is done on every
      // record now; a factor of exactly 1 on every path changes nothing.
      bool all_one = true;
      // Tests the factor rather than Y, so a Y too small to move 1.0, such as 1e-17, also counts
      // as no change. The scan stops at the first path that differs.
      for (std::size_t p = 0; p < width_ && all_one; ++p) all_one = (1.0 - y[p * y_step]) == 1.0;
      if (!all_one) {
        fold_cuts(*r);
        for (CashflowRecord& rec : r->records) {
          double* a = rec.amount.data();
          for (std::size_t p = 0; p < width_; ++p) a[p] *= (1.0 - y[p * y_step]);
        }
      }
    }
    // The own record comes after the scaling loop; stored earlier, it would be multiplied by 1 − Y
    // as well.
    if (!amount.is_scalar_zero()) {
      ValueVector own = buffer();
      double* o = own.data();
      for (std::size_t p = 0; p < width_; ++p) o[p] = x[p * x_step] * y[p * y_step];
      store_cashflow(event, track, std::move(own));
    }
  }

  double* tv = t.data();
  for (std::size_t p = 0; p < width_; ++p) {
    const double yp = y[p * y_step];
    tv[p] = tv[p] * (1.0 - yp) + x[p * x_step] * yp;
  }
  return {};
}

// Hands out a pointer into the ledger, not a copy: later events change the value behind it, and
// creating or taking a track may invalidate it.
Result<const ValueVector*> Ledger::track_value(std::uint64_t track) const {
  if (track >= tracks_.size() || !present_[track]) return fail(ledger_error::track_not_found(track));
  return &tracks_[track];
}

// The track counts as absent from here on: taking it again fails, and a later event on it starts
// from zeros.
Result<ValueVector> Ledger::take_track(std::uint64_t track) {
  if (track >= tracks_.size() || !present_[track]) return fail(ledger_error::track_not_found(track));
  present_[track] = false;
  return std::move(tracks_[track]);
}

std::vector<TrackCashflows> Ledger::take_cashflows() {
  std::vector<TrackCashflows> out;
  for (std::size_t k = 0; k < cashflows_.size(); ++k) {
    if (!has_cashflows_[k]) continue;
    TrackRecords& r = cashflows_[k];
    // Must come before records are removed or sorted, since the cuts refer to positions in order
    // of arrival.
    fold_cuts(r);
    // Only an indexed track can hold replaced records; without the index every event was below the
    // one before it, so none repeats.
    if (r.indexed) {
      std::size_t kept = 0;
      for (std::size_t i = 0; i < r.records.size(); ++i) {
        if (!r.dead[i]) r.records[kept++] = std::move(r.records[i]);
      }
      r.records.resize(kept);
    }
    sort_by_event(r.records, [](const CashflowRecord& c) { return c.event; });
    out.push_back({k, std::move(r.records)});
  }
  // This also drops each track's lowest event, index and cuts, so recording can begin again from
  // any event.
  cashflows_.clear();
  has_cashflows_.clear();
  return out;
}

std::vector<EventChoices> Ledger::take_choices() {
  std::vector<EventChoices> out = std::move(choices_);
  choices_.clear();
  // Back to the top, so the next recorded event can again take the append path.
  lowest_choice_event_ = UINT64_MAX;
  sort_by_event(out, [](const EventChoices& c) { return c.event; });
  for (EventChoices& e : out) {
    // Tracks of one event may arrive in any order. joined() compares the parts position by
    // position and depends on this fixed order.
    std::sort(e.tracks.begin(), e.tracks.end(),
              [](const ChoiceRecord& a, const ChoiceRecord& b) { return a.track < b.track; });
  }
  return out;
}

// Printing takes the records out, so the ledger holds no cashflows afterwards.
void Ledger::print_cashflows(std::FILE* out) {
  std::vector<TrackCashflows> all = take_cashflows();
  if (all.empty()) return;
  for (const TrackCashflows& tc : all) {
    std::fprintf(out, "Track: %llu\n", static_cast<unsigned long long>(tc.track));
    for (const CashflowRecord& rec : tc.records) {
      const std::string text = rec.amount.to_text();
      std::fprintf(out, "Event: %llu CashflowMap: %s\n", static_cast<unsigned long long>(rec.event), text.c_str());
    }
  }
  std::fflush(out);
}

// The parts are used up, also when the join fails partway. Each piece copies `length` paths of one
// part, starting at `from`, to the joined paths starting at `to`: part 1, from 0, to 4, length 3
// fills paths 4 to 6. Together the pieces must cover all `width` paths, because the target buffers
// start out uninitialized.
Result<Ledger> Ledger::joined(std::size_t width, std::span<Ledger> parts, std::span<const LedgerPiece> pieces,
                             const SpreadTasks& spread) {
  Ledger out(width);
  if (parts.empty()) return out;
  const auto differ = [] { return fail(Error("the blocks of paths settled different rows: they cannot be joined")); };
  // A part's value on its paths, a single value standing for all of them.
  const auto place = [&](auto* dst, auto&& src_of) {
    const auto piece = [&](std::size_t i) {
      const LedgerPiece& p = pieces[i];
      const auto [src, size] = src_of(p.part);
      for (std::size_t k = 0; k < p.length; ++k) dst[p.to + k] = size == 1 ? src[0] : src[p.from + k];
    };
    if (spread && pieces.size() > 1) {
      // `spread` must have run every piece by the time it returns, since the filled buffer is used
      // right after. The pieces' target ranges must not overlap if it runs them at the same time.
      spread(pieces.size(), piece);
    } else {
      for (std::size_t i = 0; i < pieces.size(); ++i) piece(i);
    }
  };
  const Ledger& first = parts[0];
  for (std::size_t k = 0; k < first.tracks_.size(); ++k) {
    if (!first.present_[k]) continue;
    for (const Ledger& part : parts) {
      if (!part.present(k)) return differ();
    }
    ValueVector values = ValueVector::uninitialized(width);
    place(values.data(), [&](std::size_t q) { return std::pair{parts[q].tracks_[k].data(), parts[q].tracks_[k].size()}; });
    out.install(k, std::move(values));
    for (Ledger& part : parts) part.tracks_[k] = ValueVector();
  }
  std::vector<std::vector<TrackCashflows>> cashflows;
  std::vector<std::vector<EventChoices>> choices;
  for (Ledger& part : parts) {
    cashflows.push_back(part.take_cashflows());
    choices.push_back(part.take_choices());
  }
  // The counts are compared first because the loops below index every part with the positions of
  // part 0.
  for (std::size_t q = 1; q < parts.size(); ++q) {
    if (cashflows[q].size() != cashflows[0].size() || choices[q].size() != choices[0].size()) return differ();
  }
  for (std::size_t t = 0; t < cashflows[0].size(); ++t) {
    const TrackCashflows& model = cashflows[0][t];
    for (std::size_t q = 1; q < parts.size(); ++q) {
      const TrackCashflows& other = cashflows[q][t];
      if (other.track != model.track || other.records.size() != model.records.size()) return differ();
      for (std::size_t r = 0; r < model.records.size(); ++r) {
        if (other.records[r].event != model.records[r].event) return differ();
      }
    }
    // Last event first, as settlement records them.
    for (std::size_t r = model.records.size(); r-- > 0;) {
      ValueVector amount = ValueVector::uninitialized(width);
      place(amount.data(), [&](std::size_t q) {
        const ValueVector& a = cashflows[q][t].records[r].amount;
        return std::pair{a.data(), a.size()};
      });
      // The parts' copies go as soon as they are joined: the join holds one extra record at most.
      for (auto& part : cashflows) part[t].records[r].amount = ValueVector();
      // Falling events keep store_cashflow on its append path, so the joined ledger needs no
      // index.
      out.store_cashflow(cashflows[0][t].records[r].event, cashflows[0][t].track, std::move(amount));
    }
  }
  // The test reads `e` before lowering it, so two events are visited as 1, 0 and an empty list is
  // skipped without the unsigned counter wrapping inside the loop.
  for (std::size_t e = choices[0].size(); e-- > 0;) {
    const EventChoices& model = choices[0][e];
    for (std::size_t q = 1; q < parts.size(); ++q) {
      const EventChoices& other = choices[q][e];
      if (other.event != model.event || other.tracks.size() != model.tracks.size()) return differ();
      for (std::size_t r = 0; r < model.tracks.size(); ++r) {
        if (other.tracks[r].track != model.tracks[r].track) return differ();
      }
    }
    for (std::size_t r = 0; r < model.tracks.size(); ++r) {
      OwnedBuffer<std::uint64_t> choice(width);
      place(choice.data(), [&](std::size_t q) {
        const OwnedBuffer<std::uint64_t>& c = choices[q][e].tracks[r].choice;
        return std::pair{c.data(), c.size()};
      });
      for (auto& part : choices) part[e].tracks[r].choice = OwnedBuffer<std::uint64_t>();
      out.record_choice(choices[0][e].event, choices[0][e].tracks[r].track, std::move(choice));
    }
  }
  return out;
}

}  // namespace morvik
