#include "core/interrupt.hpp"

namespace morvik {

namespace {
// About a millisecond of grid work between clock reads; a clock read costs
// a few tens of nanoseconds.
constexpr std::int64_t kWorkBetweenClockReads = 1 << 16;
constexpr auto kCheckPeriod = std::chrono::milliseconds(5);
}  // namespace

namespace detail {
bool poll_interrupt_slowly(InterruptPoll& poll) noexcept {
  poll.budget = kWorkBetweenClockReads;
  if (poll.stopped) return true;
  const auto now = std::chrono::steady_clock::now();
  if (now < poll.next_check) return false;
  poll.next_check = now + kCheckPeriod;
  poll.stopped = poll.check->stop_requested();
  return poll.stopped;
}
}  // namespace detail

InterruptScope::InterruptScope(InterruptCheck& check) noexcept {
  poll_.check = &check;
  poll_.budget = kWorkBetweenClockReads;
  poll_.next_check = std::chrono::steady_clock::now() + kCheckPeriod;
  poll_.outer = detail::t_interrupt_poll;
  detail::t_interrupt_poll = &poll_;
}

InterruptScope::~InterruptScope() { detail::t_interrupt_poll = poll_.outer; }

Error interrupted_error() { return Error("The run was interrupted"); }

}  // namespace morvik
