#include "core/paths/thread_pool.hpp"

#include <algorithm>

#include <chrono>
#include <exception>

#include "core/block_cache.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace morvik {

namespace {

constexpr std::uint64_t kIndexMask = 0xffffffffULL;

// How long an idle thread spins before it sleeps: longer than the serial
// work between two steps of a run, short beside a core's time slice.
constexpr auto kSpin = std::chrono::microseconds(200);

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  _mm_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Spins until pred() holds or the spin time is over; true when it holds.
template <class Pred>
bool spin_until(Pred pred) {
  const auto end = std::chrono::steady_clock::now() + kSpin;
  for (;;) {
    for (int k = 0; k < 64; ++k) {
      if (pred()) return true;
      relax();
    }
    if (std::chrono::steady_clock::now() >= end) return pred();
  }
}

}  // namespace

std::size_t default_threads() {
  const std::size_t cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores, 1, kMaxThreads);
}

ThreadPool::ThreadPool(std::size_t threads) : threads_(std::clamp<std::size_t>(threads, 1, kMaxThreads)) {}

ThreadPool::~ThreadPool() {
  stopping_.store(true);
  {
    std::lock_guard lock(mutex_);
    state_.fetch_add(1ULL << 32);  // a new generation ends every wait
  }
  wake_.notify_all();
  workers_.clear();  // joins
}

void ThreadPool::take_tasks(std::uint64_t generation, std::size_t lane) {
  const std::size_t count = count_.load(std::memory_order_relaxed);
  const Erased fn = fn_.load(std::memory_order_relaxed);
  void* ctx = ctx_.load(std::memory_order_relaxed);
  // The tasks' large buffers go through the caller's cache (the caller
  // itself already uses it).
  const BorrowedBlockCache cache(lane == 0 ? current_block_cache() : cache_.load(std::memory_order_relaxed));
  std::uint64_t s = state_.load(std::memory_order_acquire);
  for (;;) {
    if ((s >> 32) != generation || (s & kIndexMask) >= count) return;
    // Success means the job is still this one, so the fields read are its own.
    if (!state_.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel, std::memory_order_acquire)) continue;
    fn(ctx, static_cast<std::size_t>(s & kIndexMask), lane);
    if (finished_.fetch_add(1) + 1 == count && caller_sleeps_.load()) {
      std::lock_guard lock(mutex_);
      done_.notify_one();
    }
    s = state_.load(std::memory_order_acquire);
  }
}

void ThreadPool::work(std::size_t lane, std::uint64_t seen) {
  for (;;) {
    std::uint64_t s = state_.load(std::memory_order_acquire);
    const auto moved = [&] { return (state_.load() >> 32) != seen || stopping_.load(); };
    if ((s >> 32) == seen && !spin_until(moved)) {
      std::unique_lock lock(mutex_);
      // Counted before the generation is read again: the caller publishes
      // the generation, then reads the count (both sequentially consistent),
      // so either it sees this sleeper or this thread sees the new job.
      sleepers_.fetch_add(1);
      wake_.wait(lock, moved);
      sleepers_.fetch_sub(1);
    }
    s = state_.load(std::memory_order_acquire);
    if (stopping_.load()) return;
    seen = s >> 32;
    take_tasks(seen, lane);
  }
}

void ThreadPool::run_erased(std::size_t count, Erased fn, void* ctx) {
  if (count == 0) return;
  const std::size_t helpers = std::min(threads_, count) - 1;
  if (helpers == 0) {
    for (std::size_t i = 0; i < count; ++i) fn(ctx, i, 0);
    return;
  }
  // A new worker starts from the generation before this job's, whenever
  // its thread gets to run: it takes part in this job if it is still on.
  const std::uint64_t before = state_.load(std::memory_order_relaxed) >> 32;
  while (workers_.size() < threads_ - 1) {
    const std::size_t lane = workers_.size() + 1;
    try {
      workers_.emplace_back([this, lane, before] { work(lane, before); });
    } catch (const std::exception&) {
      // No thread to be had (a process or memory limit): the job runs on the
      // threads there are, with the same numbers.
      threads_ = workers_.size() + 1;
      break;
    }
  }
  fn_.store(fn, std::memory_order_relaxed);
  cache_.store(current_block_cache(), std::memory_order_relaxed);
  ctx_.store(ctx, std::memory_order_relaxed);
  count_.store(count, std::memory_order_relaxed);
  finished_.store(0, std::memory_order_relaxed);
  const std::uint64_t generation = (state_.load(std::memory_order_relaxed) >> 32) + 1;
  state_.store(generation << 32);
  if (sleepers_.load() != 0) {
    { std::lock_guard lock(mutex_); }  // a sleeper counted is waiting or sees the job
    wake_.notify_all();
  }
  take_tasks(generation, 0);
  const auto done = [&] { return finished_.load() == count; };
  if (!spin_until(done)) {
    std::unique_lock lock(mutex_);
    caller_sleeps_.store(true);
    done_.wait(lock, done);
    caller_sleeps_.store(false);
  }
}

}  // namespace morvik
