// The one pool of worker threads of the estimation layer: the pairwise
// fits of a distance matrix and the passes of a shared fit both run on it.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace zelvo {

// Runs task(k, cancelled) for k in [0, n) on up to `threads` workers that
// each take the next k until none is left. The caller waits (wait_for, or
// wait with a poll); when the run is stopped (stop(), the destructor, or a
// poll that throws), the workers are told to stop (the task sees
// `cancelled` set) and joined before control returns. A task stops early by
// throwing; the pool swallows that, so a task keeps every other failure
// itself. The object owns its threads: none outlives it on any path.
class TaskRun {
 public:
  using Task = std::function<void(std::size_t, const std::atomic<bool>&)>;

  TaskRun(std::size_t n, int threads, Task task) : n_(n), task_(std::move(task)) {
    const std::size_t wanted =
        std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), n_);
    try {
      workers_.reserve(wanted);
      for (std::size_t k = 0; k < wanted; ++k) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          ++running_;
        }
        try {
          workers_.emplace_back([this] { work(); });
        } catch (...) {
          std::lock_guard<std::mutex> lock(mutex_);
          --running_;
          throw;
        }
      }
    } catch (const std::system_error& e) {
      stop();
      throw std::runtime_error(std::string("cannot start worker threads: ") + e.what());
    } catch (...) {
      stop();
      throw;
    }
  }
  ~TaskRun() { stop(); }
  TaskRun(const TaskRun&) = delete;
  TaskRun& operator=(const TaskRun&) = delete;

  // Waits until every worker has finished or `milliseconds` have passed;
  // true when all have finished.
  bool wait_for(int milliseconds) {
    std::unique_lock<std::mutex> lock(mutex_);
    return done_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                          [this] { return running_ == 0; });
  }

  // Waits for all, calling `poll` every `poll_interval_ms` meanwhile.
  void wait(const std::function<void()>& poll, int poll_interval_ms = 50) {
    while (!wait_for(poll_interval_ms)) {
      if (poll) poll();  // may throw: the destructor then stops the workers
    }
    stop();
  }

  // Asks the workers to stop at their task's next check, and joins them.
  void stop() {
    cancelled_.store(true);
    for (std::thread& t : workers_) {
      if (t.joinable()) t.join();
    }
  }

  int threads() const { return static_cast<int>(workers_.size()); }

 private:
  void work() {
    try {
      while (!cancelled_.load(std::memory_order_relaxed)) {
        const std::size_t k = next_.fetch_add(1);
        if (k >= n_) break;
        task_(k, cancelled_);
      }
    } catch (...) {
      // A cancellation; the task keeps every other failure itself.
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (--running_ == 0) done_.notify_all();
  }

  const std::size_t n_;
  const Task task_;
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::condition_variable done_;
  int running_ = 0;  // guarded by mutex_
  std::vector<std::thread> workers_;
};

}  // namespace zelvo
