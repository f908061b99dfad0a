#include "core/interrupt.hpp"

#include <chrono>
#include <thread>

#include "doctest.h"

namespace morvik {
namespace {

class CountingCheck final : public InterruptCheck {
 public:
  int calls = 0;
  bool answer = false;
  bool stop_requested() override {
    ++calls;
    return answer;
  }
};

// Polls as a busy loop does until `limit` polls or a stop.
int polls_until_stop(std::uint64_t work, int limit) {
  for (int i = 0; i < limit; ++i) {
    if (interrupt_requested(work)) return i;
  }
  return -1;
}

TEST_CASE("without a check installed, polling never stops a run") {
  CHECK(polls_until_stop(1ULL << 30, 1000) == -1);
}

TEST_CASE("the check is asked only after enough work and time, and a stop sticks") {
  CountingCheck check;
  InterruptScope scope(check);
  // One poll of small work neither reads the clock nor asks the check.
  CHECK_FALSE(interrupt_requested(1));
  CHECK(check.calls == 0);
  check.answer = true;
  // Enough work and a few milliseconds later, the check is asked and stops the run.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  CHECK(polls_until_stop(1ULL << 20, 1000) >= 0);
  const int asked = check.calls;
  CHECK(asked >= 1);
  // Once stopped, the next poll that reads the clock says so at once, without asking again.
  check.answer = false;
  CHECK(interrupt_requested(1ULL << 20));
  CHECK(check.calls == asked);
}

TEST_CASE("a nested scope restores the outer check when it ends") {
  CountingCheck outer, inner;
  InterruptScope outer_scope(outer);
  {
    InterruptScope inner_scope(inner);
    inner.answer = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    CHECK(polls_until_stop(1ULL << 20, 1000) >= 0);
  }
  // The inner call's stop does not leak into the outer one.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  CHECK(polls_until_stop(1ULL << 20, 200) == -1);
  CHECK(outer.calls >= 1);
}

TEST_CASE("checks belong to their own thread") {
  CountingCheck check;
  check.answer = true;
  InterruptScope scope(check);
  int other = 0;
  std::thread t([&] { other = polls_until_stop(1ULL << 30, 1000); });
  t.join();
  CHECK(other == -1);
  CHECK(check.calls == 0);
}

}  // namespace
}  // namespace morvik
