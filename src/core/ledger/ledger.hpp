// The Ledger: every track's value as a value vector, built backwards from the
// track's last event, plus the optional choice and cashflow records.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/flags.hpp"
#include "core/owned_buffer.hpp"
#include "core/timetable/op.hpp"
#include "core/value_vector.hpp"

namespace morvik {

struct CashflowRecord {
  std::uint64_t event;
  ValueVector amount;  // length `width`
};
struct TrackCashflows {
  std::uint64_t track;
  std::vector<CashflowRecord> records;
};
struct ChoiceRecord {
  std::uint64_t track;
  OwnedBuffer<std::uint64_t> choice;  // length `width`; 1 where the event's value was taken
};
struct EventChoices {
  std::uint64_t event;
  std::vector<ChoiceRecord> tracks;
};

// Part of a joined ledger: paths [from, from + length) of ledger `part`
// land at paths [to, to + length).
struct LedgerPiece {
  std::size_t part, from, to, length;
};

// Runs task(i) for every i in [0, count), on whichever threads it has, and
// returns when all are done (the join's pieces are independent copies).
using SpreadTasks = std::function<void(std::size_t count, const std::function<void(std::size_t)>& task)>;

class Ledger {
 public:
  explicit Ledger(std::size_t width);

  // One ledger over `width` paths from ledgers of disjoint groups of them
  // (the same rows settled on each group), as the pieces place them: every
  // track, cashflow record and choice record joined path by path. The
  // parts are left empty. Parts that did not settle the same tracks
  // and records cannot be joined. Each part value goes as soon as it is
  // joined, so that the join holds one extra track or record at most.
  // With `spread` the pieces of each value are copied on its threads: the
  // joined values' fresh pages are faulted in side by side instead of one
  // thread taking them all.
  static Result<Ledger> joined(std::size_t width, std::span<Ledger> parts, std::span<const LedgerPiece> pieces,
                               const SpreadTasks& spread = {});

  std::size_t width() const { return width_; }

  Result<void> apply_event(Op op, std::uint64_t track, ValueVector amount, std::uint64_t event,
                                        Flags flags);
  // A choice row (Max or Min) whose decision was taken elsewhere: the
  // alternative replaces the track's value where exercise[p] != 0 (one flag
  // per path), and choice and cashflow records follow the same decision.
  // Any other op is applied as apply_event does.
  Result<void> apply_choice(Op op, std::uint64_t track, ValueVector amount, std::uint64_t event,
                                         Flags flags, const std::uint8_t* exercise);
  Result<void> apply_condition(const ValueVector& condition, std::uint64_t track, const ValueVector& amount,
                                            std::uint64_t event, Flags flags);
  // apply_event with nothing recorded, reading the amount where it lies: a
  // ledger that follows the same rows as another one needs no copy of them.
  Result<void> apply_unrecorded(Op op, std::uint64_t track, const ValueVector& amount, std::uint64_t event);
  Result<const ValueVector*> track_value(std::uint64_t track) const;
  // Moves the track's values out and forgets the track, as if it had never
  // been written (its records stay): for an engine that knows nothing reads
  // the track again, so the copy a read makes can be saved.
  Result<ValueVector> take_track(std::uint64_t track);
  // Hands back a vector the caller is done with (a taken track, say): a
  // width-long one is kept, a few at most, for the next track or record the
  // ledger makes, so that settlement reuses buffers instead of allocating
  // (and faulting in) a new one for every row.
  void recycle(ValueVector v);
  Result<void> record_cashflow(std::uint64_t event, std::uint64_t track, ValueVector amount);
  void record_choice(std::uint64_t event, std::uint64_t track, OwnedBuffer<std::uint64_t> choice);

  // Calls f(track number, double* data) for every existing track; each holds
  // `width` contiguous doubles. Used by the grid's rollback.
  template <class F>
  void for_each_track(F&& f) {
    for (std::size_t k = 0; k < tracks_.size(); ++k) {
      if (present_[k]) f(static_cast<std::uint64_t>(k), tracks_[k].data());
    }
  }

  // Room for `count` cashflow records of the track, so that recording never
  // regrows its storage (a hint: more records are still accepted).
  void reserve_cashflows(std::uint64_t track, std::size_t count);

  // Take the records out, leaving them empty: tracks by increasing number,
  // records and choices by increasing event.
  std::vector<TrackCashflows> take_cashflows();
  std::vector<EventChoices> take_choices();

  // Takes the cashflows out and prints "Track: {}\n" per track, then
  // "Event: {} CashflowMap: {}\n" per record.
  void print_cashflows(std::FILE* out);

 private:
  // Cashflow records of one track, in the order they were recorded. Zeroing
  // by a later choice (earlier row) is kept lazily as a per-path cut: every
  // record whose position is below `cut[p]` holds 0.0 on path p. A
  // choice then costs one pass over the paths instead of one over every
  // record, and the cuts are folded into the records before anything reads
  // or multiplies them, so the values are bit for bit those of eager zeroing.
  struct TrackRecords {
    std::vector<CashflowRecord> records;
    std::vector<std::uint64_t> cut;  // empty until the first cut; then `width` entries
    bool has_cut = false;
    // Settlement records events in falling row order, so a new event below
    // every earlier one cannot replace a record; only other orders need the
    // search, through an index built on first use. A replaced record stays
    // in place, marked dead, and the new one is appended.
    std::uint64_t lowest_event = UINT64_MAX;
    std::unordered_map<std::uint64_t, std::size_t> by_event;
    std::vector<bool> dead;
    bool indexed = false;
  };

  ValueVector& find_or_create(std::uint64_t track);
  bool present(std::uint64_t track) const;
  ValueVector& install(std::uint64_t track, ValueVector values);
  // An absent track made from its first `+` amount, in the amount's own
  // buffer when it has one value per path.
  void create_with(std::uint64_t track, ValueVector amount);
  // A width-long vector, a spare one if there is one; its values are unset.
  ValueVector buffer();
  // Max or Min into the track, by comparison or, when `exercise` is given,
  // by that decision.
  Result<void> settle_choice(OpKind kind, std::uint64_t track, const ValueVector& amount, std::uint64_t event,
                                          Flags flags, const std::uint8_t* exercise);
  Result<void> check_length(const ValueVector& v) const;
  TrackRecords* records_of(std::uint64_t track);
  TrackRecords& records_for(std::uint64_t track);
  void fold_cuts(TrackRecords& r);
  void store_cashflow(std::uint64_t event, std::uint64_t track, ValueVector amount);

  // Track numbers are dictionary positions, hence small and dense: a table
  // indexed by track number instead of a hash map.
  std::size_t width_;
  std::vector<ValueVector> tracks_;
  std::vector<bool> present_;
  std::vector<TrackRecords> cashflows_;  // indexed by track number
  std::vector<bool> has_cashflows_;
  std::vector<EventChoices> choices_;
  std::uint64_t lowest_choice_event_ = UINT64_MAX;
  static constexpr std::size_t kSpares = 2;
  std::vector<ValueVector> spare_;
};

}  // namespace morvik
