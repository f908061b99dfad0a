#include "core/paths/thread_pool.hpp"

#include <atomic>
#include <vector>

#include "doctest.h"

namespace morvik {
namespace {

TEST_CASE("every task runs once, on a lane below the thread count, job after job") {
  for (std::size_t threads : {1UL, 3UL, 8UL}) {
    CAPTURE(threads);
    ThreadPool pool(threads);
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
  CHECK(ThreadPool(0).threads() == 1);
  CHECK(ThreadPool(1000).threads() == kMaxThreads);
  CHECK(default_threads() >= 1);
}

}  // namespace
}  // namespace morvik
