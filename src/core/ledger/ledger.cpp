#include "core/ledger/ledger.hpp"

namespace morvik {

// Temporary skeleton; the engine-core work replaces it.
struct Ledger::Records {};

Ledger::Ledger(std::size_t width) : width_(width) {}

Result<void, LedgerError> Ledger::apply_event(Op, std::uint64_t, ValueVector, std::uint64_t, Flags) {
  return fail(LedgerError::not_implemented("ledger"));
}
Result<void, LedgerError> Ledger::apply_condition(const ValueVector&, std::uint64_t, ValueVector, std::uint64_t,
                                                  Flags) {
  return fail(LedgerError::not_implemented("ledger"));
}
Result<const ValueVector*, LedgerError> Ledger::track_value(std::uint64_t track) const {
  if (track >= tracks_.size() || !present_[track]) return fail(LedgerError::track_not_found(track));
  return &tracks_[track];
}
Result<void, LedgerError> Ledger::record_cashflow(std::uint64_t, std::uint64_t, ValueVector) { return {}; }
void Ledger::record_choice(std::uint64_t, std::uint64_t, OwnedBuffer<std::uint64_t>) {}
std::vector<TrackCashflows> Ledger::take_cashflows() { return {}; }
std::vector<EventChoices> Ledger::take_choices() { return {}; }
void Ledger::print_cashflows(std::FILE*) {}

}  // namespace morvik
