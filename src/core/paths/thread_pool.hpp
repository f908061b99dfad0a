// A small pool of worker threads for the native path sources: one job at a
// time, split into numbered tasks that the workers (and the calling thread)
// take in turn. Which thread runs a task never changes what the task
// computes, so a job's result is the same on any number of threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>
#include <vector>

namespace morvik {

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
  // buffers). The task must not throw. One job at a time per pool.
  template <class Task>
  void run(std::size_t count, Task&& task) {
    run_erased(count, [](void* ctx, std::size_t i, std::size_t lane) { (*static_cast<Task*>(ctx))(i, lane); },
               &task);
  }

 private:
  using Erased = void (*)(void*, std::size_t, std::size_t);
  void run_erased(std::size_t count, Erased fn, void* ctx);
  void work(std::size_t lane);
  void take_tasks(std::size_t lane);

  std::size_t threads_;
  std::vector<std::jthread> workers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  // The current job, written under the mutex before the generation moves.
  Erased fn_ = nullptr;
  void* ctx_ = nullptr;
  std::size_t count_ = 0;
  std::size_t next_ = 0;      // next task to take (under the mutex)
  std::size_t finished_ = 0;  // tasks done
  std::size_t generation_ = 0;
  bool stopping_ = false;
};

}  // namespace morvik
