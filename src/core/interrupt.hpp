// Long loops of the engines ask, between units of work, whether the caller
// wants the run to stop (Ctrl-C in Python). The core knows no signals: the
// adapter installs a check for the duration of a call, and the loops poll it.
//
// Polling costs a thread-local read and a subtraction: the loop reports how
// much work it has done since the last poll (node-steps on the grid, paths
// per row in the driver; at least 1,024 units a poll), the clock is read only
// after about 65,000 units of work (every 64 polls at most), and the
// installed check runs at most once every few milliseconds.
// Once a check has asked to stop, every later poll of that call says so.
//
// The check belongs to the calling thread and to the innermost call on it (a
// callback that prices another contract installs its own check and restores
// the outer one when it returns), so concurrent and nested calls never share
// polling state.
#pragma once

#include <chrono>
#include <cstdint>

#include "core/error.hpp"

namespace morvik {

class InterruptCheck {
 public:
  // True when the run must stop. Called on the run's own thread.
  virtual bool stop_requested() = 0;

 protected:
  ~InterruptCheck() = default;
};

namespace detail {
struct InterruptPoll {
  InterruptCheck* check = nullptr;
  std::int64_t budget = 0;  // work units left before the next clock read
  std::chrono::steady_clock::time_point next_check{};
  bool stopped = false;
  InterruptPoll* outer = nullptr;
};
inline thread_local InterruptPoll* t_interrupt_poll = nullptr;
bool poll_interrupt_slowly(InterruptPoll& poll) noexcept;
}  // namespace detail

// Installs `check` for the calling thread until the scope ends.
class InterruptScope {
 public:
  explicit InterruptScope(InterruptCheck& check) noexcept;
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  detail::InterruptPoll poll_;
};

// Counts `work` units done since the last poll; true when the installed check
// asks the run to stop. Always false when no check is installed.
inline bool interrupt_requested(std::uint64_t work = 1) noexcept {
  detail::InterruptPoll* poll = detail::t_interrupt_poll;
  if (poll == nullptr) return false;
  // At least 1,024 units a poll: a loop whose steps cost more than they say
  // (settlement rescaling earlier records) still reads the clock every 64 polls.
  poll->budget -= static_cast<std::int64_t>(work > (1ULL << 40) ? (1ULL << 40) : work < 1024 ? 1024 : work);
  if (poll->budget > 0) return false;
  return detail::poll_interrupt_slowly(*poll);
}

// Whether the installed check has asked the calling thread's run to stop
// (without counting work or reading the clock).
inline bool interrupt_stopped() noexcept {
  const detail::InterruptPoll* poll = detail::t_interrupt_poll;
  return poll != nullptr && poll->stopped;
}

// The error a loop returns when it stops on request. Its text never reaches
// the caller: the adapter raises the exception that asked for the stop.
Error interrupted_error();

}  // namespace morvik
