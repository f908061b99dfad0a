// The Ledger: every track's value as a value vector, built backwards from the
// track's last event, plus the optional choice and cashflow records.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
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

class Ledger {
 public:
  explicit Ledger(std::size_t width);

  std::size_t width() const { return width_; }

  Result<void, LedgerError> apply_event(Op op, std::uint64_t track, ValueVector amount, std::uint64_t event,
                                        Flags flags);
  Result<void, LedgerError> apply_condition(const ValueVector& condition, std::uint64_t track, ValueVector amount,
                                            std::uint64_t event, Flags flags);
  Result<const ValueVector*, LedgerError> track_value(std::uint64_t track) const;
  Result<void, LedgerError> record_cashflow(std::uint64_t event, std::uint64_t track, ValueVector amount);
  void record_choice(std::uint64_t event, std::uint64_t track, OwnedBuffer<std::uint64_t> choice);

  // Calls f(track number, double* data) for every existing track; each holds
  // `width` contiguous doubles. Used by the grid's rollback.
  template <class F>
  void for_each_track(F&& f) {
    for (std::size_t k = 0; k < tracks_.size(); ++k) {
      if (present_[k]) f(static_cast<std::uint64_t>(k), tracks_[k].data());
    }
  }

  // Take the records out, leaving them empty.
  std::vector<TrackCashflows> take_cashflows();
  std::vector<EventChoices> take_choices();

  // Takes the cashflows out and prints "Track: {}\n" per track, then
  // "Event: {} CashflowMap: {}\n" per record.
  void print_cashflows(std::FILE* out);

 private:
  // Track numbers are dictionary positions, hence small and dense: a table
  // indexed by track number instead of a hash map.
  std::size_t width_;
  std::vector<ValueVector> tracks_;
  std::vector<bool> present_;
  // Record storage is the implementation's business (see ledger.cpp).
  struct Records;
  std::shared_ptr<Records> records_;
};

}  // namespace morvik
