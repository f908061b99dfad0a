/*
 * These tests pin the wording and arithmetic of the width check against fixed budgets, then the
 * live budget against real process limits. Text comparisons go through one helper that turns a
 * result into a string. Tests that lower the address-space limit do so in a forked child, which
 * reports its verdict only through its exit status, and the parent waits for it and checks that
 * status.
 */
#include "core/memory_limit.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "doctest.h"

namespace morvik {
namespace {

// 2^40 elements: at 8 bytes each they need 8 TiB, which the live-budget test expects to be
// refused.
constexpr std::uint64_t kHuge = std::uint64_t{1} << 40;
constexpr std::uint64_t kMax = ~std::uint64_t{0};

std::string check(std::uint64_t width, std::size_t per, std::uint64_t budget) {
  const auto r = check_width_fits_within("PATHS", width, per, budget);
  return r ? "ok" : r.error().render();
}

TEST_CASE("a width is checked against a given budget without overflow") {
  CHECK(check(1000, 8, 8000) == "ok");
  CHECK(check(1001, 8, 8000) == "PATHS = 1001 needs 8008 bytes, more than the 8000 bytes of memory available");
  CHECK(check(0, 8, 0) == "ok");
  CHECK(check(5, 0, 5) == "ok");  // a zero element size counts as one byte
  // 2^40 × 32 = 2^45 bytes are needed, against a budget of 2^40 / 64 = 2^34.
  CHECK(check(kHuge, 32, kHuge / 64) == "PATHS = 1099511627776 needs 35184372088832 bytes, more than the "
                                        "17179869184 bytes of memory available");
  // width x size beyond 64 bits must not wrap around to a small number
  CHECK(check(std::uint64_t{1} << 63, 16, kMax) ==
        "PATHS = 9223372036854775808 needs more than 18446744073709551615 bytes, more than the "
        "18446744073709551615 bytes of memory available");
}

TEST_CASE("the budget is physical memory or less and follows the address-space limit") {
  const auto physical = static_cast<std::uint64_t>(sysconf(_SC_PHYS_PAGES)) * sysconf(_SC_PAGE_SIZE);
  CHECK(memory_budget_bytes() > 0);
  CHECK(memory_budget_bytes() <= physical);
  CHECK(check_width_fits("N_X", 1000, 8));
  CHECK(check_width_fits("N_X", kHuge, 8).error().render().starts_with("N_X = 1099511627776 needs "));
  // The limit is lowered in a child, so that this process keeps its own.
  const pid_t child = fork();
  REQUIRE(child >= 0);
  if (child == 0) {
    constexpr rlim_t gib = rlim_t{1} << 30;
    rlimit limit{};
    getrlimit(RLIMIT_AS, &limit);
    limit.rlim_cur = gib;
    const bool ok = setrlimit(RLIMIT_AS, &limit) == 0 && memory_budget_bytes() <= gib;
    // _exit leaves without running the exit handlers or flushing the stdio buffers inherited from
    // the parent, so the test runner's output is not repeated.
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  REQUIRE(waitpid(child, &status, 0) == child);
  CHECK(WIFEXITED(status));
  CHECK(WEXITSTATUS(status) == 0);
}

TEST_CASE("a snapshot answers one budget while it is open, and the system's again once closed") {
  // In a child, whose address-space limit is lowered between two reads.
  const pid_t child = fork();
  REQUIRE(child >= 0);
  if (child == 0) {
    constexpr rlim_t gib = rlim_t{1} << 30;
    bool ok = true;
    {
      const BudgetSnapshot snapshot;
      // The snapshot reads the system at the first query, not when constructed, so this call must
      // come before the limit is lowered.
      const std::uint64_t first = memory_budget_bytes();
      rlimit limit{};
      getrlimit(RLIMIT_AS, &limit);
      limit.rlim_cur = gib;
      // Needs a starting budget above 1 GiB; otherwise the lowered limit could not be told apart
      // from the remembered number.
      ok = first > gib && setrlimit(RLIMIT_AS, &limit) == 0 && memory_budget_bytes() == first;
    }
    ok = ok && memory_budget_bytes() <= gib;
    _exit(ok ? 0 : 1);
  }
  int status = 0;
  REQUIRE(waitpid(child, &status, 0) == child);
  CHECK(WIFEXITED(status));
  CHECK(WEXITSTATUS(status) == 0);
}

}  // namespace
}  // namespace morvik
