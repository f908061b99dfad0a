#include "core/paths/thread_pool.hpp"

#include <algorithm>

namespace morvik {

std::size_t default_threads() {
  const std::size_t cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores, 1, kMaxThreads);
}

ThreadPool::ThreadPool(std::size_t threads) : threads_(std::clamp<std::size_t>(threads, 1, kMaxThreads)) {}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  workers_.clear();  // joins
}

void ThreadPool::take_tasks(std::size_t lane) {
  // Tasks are a few thousand paths each: a lock per task costs nothing beside them.
  std::unique_lock lock(mutex_);
  while (next_ < count_) {
    const std::size_t i = next_++;
    const Erased fn = fn_;
    void* ctx = ctx_;
    lock.unlock();
    fn(ctx, i, lane);
    lock.lock();
    if (++finished_ == count_) done_.notify_all();
  }
}

void ThreadPool::work(std::size_t lane) {
  std::size_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
    }
    take_tasks(lane);
  }
}

void ThreadPool::run_erased(std::size_t count, Erased fn, void* ctx) {
  if (count == 0) return;
  const std::size_t helpers = std::min(threads_, count) - 1;
  if (helpers == 0) {
    for (std::size_t i = 0; i < count; ++i) fn(ctx, i, 0);
    return;
  }
  {
    std::lock_guard lock(mutex_);
    while (workers_.size() < threads_ - 1) {
      const std::size_t lane = workers_.size() + 1;
      workers_.emplace_back([this, lane] { work(lane); });
    }
    fn_ = fn;
    ctx_ = ctx;
    count_ = count;
    next_ = 0;
    finished_ = 0;
    ++generation_;
  }
  wake_.notify_all();
  take_tasks(0);
  std::unique_lock lock(mutex_);
  done_.wait(lock, [&] { return finished_ == count_; });
  count_ = 0;  // a worker waking late finds nothing to take
}

}  // namespace morvik
