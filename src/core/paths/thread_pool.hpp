// A small pool of worker threads for the native path sources: one job at a
// time, split into numbered tasks that the workers (and the calling thread)
// take in turn. Which thread runs a task never changes what the task
// computes, so a job's result is the same on any number of threads.
//
// A job costs a few microseconds to hand out and join: tasks are claimed from
// an atomic counter, and an idle worker spins a little before it sleeps, so
// the jobs of consecutive steps (a few hundred microseconds apart) find the
// workers awake.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace morvik {

class BlockCache;

// The machine's cores, at least 1 and at most kMaxThreads.
std::size_t default_threads();
inline constexpr std::size_t kMaxThreads = 64;

class ThreadPool {
 public:
  // `threads` in all, the calling thread included (1: no worker at all).
  // The workers start at the first job that needs them.
  explicit ThreadPool(std::size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  std::size_t threads() const { return threads_; }

  // Runs task(i, lane) for every i in [0, count) and returns when all are
  // done; `lane` < threads() names the thread running it (for scratch
  // buffers). Tasks are taken in increasing i. The task must not throw. One
  // job at a time per pool, and no job from inside a task.
  template <class Task>
  void run(std::size_t count, Task&& task) {
    run_erased(count, [](void* ctx, std::size_t i, std::size_t lane) { (*static_cast<Task*>(ctx))(i, lane); },
               &task);
  }

 private:
  using Erased = void (*)(void*, std::size_t, std::size_t);
  void run_erased(std::size_t count, Erased fn, void* ctx);
  // A worker's loop; `seen` is the last generation it knows of.
  void work(std::size_t lane, std::uint64_t seen);
  // Claims and runs the tasks of job `generation` until none is left.
  void take_tasks(std::uint64_t generation, std::size_t lane);

  std::size_t threads_;
  std::vector<std::jthread> workers_;
  // The job: its generation in the high 32 bits, the next task to claim in
  // the low 32. A claim is a compare-and-swap on both, so a worker that
  // read an older job can never claim a task of a newer one.
  std::atomic<std::uint64_t> state_{0};
  // The job's fields, written before its generation is published.
  std::atomic<Erased> fn_{nullptr};
  std::atomic<void*> ctx_{nullptr};
  std::atomic<std::size_t> count_{0};
  std::atomic<BlockCache*> cache_{nullptr};  // the caller's, which the workers use for the job
  std::atomic<std::size_t> finished_{0};  // tasks of the job done
  std::atomic<bool> stopping_{false};
  // Sleeping, after the spin: the workers wait for a new job, the caller
  // for the last task. Whoever wakes them looks at the counts first, so a
  // job whose threads are all spinning costs no system call.
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::atomic<std::size_t> sleepers_{0};
  std::atomic<bool> caller_sleeps_{false};
};

}  // namespace morvik
