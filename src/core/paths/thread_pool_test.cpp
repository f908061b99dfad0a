/*
 * Runs jobs of several sizes on pools of several thread counts and tallies the tasks in atomics,
 * since lanes write at the same time. Reading a tally right after run relies on run returning only
 * when every task has ended.
 */
#include "core/paths/thread_pool.hpp"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "doctest.h"

namespace morvik {
namespace {

TEST_CASE("every task runs once, on a lane below the thread count, job after job") {
  for (std::size_t threads : {1UL, 3UL, 8UL}) {
    CAPTURE(threads);
    ThreadPool pool(threads);
    // 0 returns at once, 1 runs on the caller alone, and 2 is fewer tasks than 3 or 8 threads.
    for (std::size_t count : {0UL, 1UL, 2UL, 37UL, 1000UL}) {
      std::vector<std::atomic<int>> runs(count);
      std::atomic<bool> lane_ok{true};
      pool.run(count, [&](std::size_t i, std::size_t lane) {
        runs[i].fetch_add(1);
        if (lane >= threads) lane_ok = false;
      });
      for (std::size_t i = 0; i < count; ++i) CHECK(runs[i].load() == 1);
      CHECK(lane_ok.load());
    }
  }
  // The constructor clamps to 1 through kMaxThreads, so 0 still leaves the calling thread.
  CHECK(ThreadPool(0).threads() == 1);
  CHECK(ThreadPool(1000).threads() == kMaxThreads);
  CHECK(default_threads() >= 1);
}

TEST_CASE("jobs after the workers fell asleep, and a pool closed while they sleep, still run and end") {
  ThreadPool pool(4);
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> sum{0};
    pool.run(64, [&](std::size_t i, std::size_t) { sum += static_cast<int>(i); });
    // The tasks add 0 through 63, 2016 in all.
    CHECK(sum.load() == 64 * 63 / 2);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // past the spin: every worker sleeps
  }
  // A task slower than the spin: the caller sleeps until the last one ends.
  std::atomic<int> slow{0};
  pool.run(4, [&](std::size_t, std::size_t) {
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    ++slow;
  });
  CHECK(slow.load() == 4);
}

}  // namespace
}  // namespace morvik
