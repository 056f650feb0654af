// The evaluators of a batch of points; why a fit has them is in
// evaluator_team.h.
//
// The workers are started at the first batch and parked between batches
// (a fit has a dozen of them, some of a few passes of a short pair: a
// thread started and joined for each batch costs about as much as the
// batch). Each worker owns its evaluator, made when it starts.
#include "estimation/evaluator_team.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>

namespace zelvo {

namespace {

// What a worker's evaluator throws between rows when the batch is stopped;
// the batch's own exception (the poll's) is the one that goes on.
struct BatchStopped {};

// How often the calling thread polls while the workers run.
constexpr std::chrono::milliseconds poll_interval{20};

}  // namespace

struct EvaluatorTeam::Workers {
  std::mutex mutex;
  std::condition_variable work_ready, work_done;
  // The batch in progress (guarded by mutex, read by the workers after a
  // new generation): its task, its size and the next task to take.
  const Task* task = nullptr;
  std::size_t size = 0;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> cancelled{false};
  std::vector<std::exception_ptr>* failed = nullptr;
  unsigned long generation = 0;
  int busy = 0;
  bool quit = false;
  std::vector<std::thread> threads;
  // One a worker, made by the worker as it starts (beside the others), or
  // what making it threw.
  std::vector<std::unique_ptr<PairEvaluator>> evaluators;
  std::vector<std::exception_ptr> unmade;
};

EvaluatorTeam::EvaluatorTeam(Make make, int threads)
    : make_(std::move(make)), threads_(std::max(threads, 1)) {}

EvaluatorTeam::~EvaluatorTeam() { stop_workers(); }

void EvaluatorTeam::stop_workers() {
  if (!workers_) return;
  {
    std::lock_guard<std::mutex> lock(workers_->mutex);
    workers_->quit = true;
  }
  workers_->work_ready.notify_all();
  for (std::thread& t : workers_->threads) {
    if (t.joinable()) t.join();
  }
  workers_.reset();
}

void EvaluatorTeam::work(int index) {
  Workers& w = *workers_;
  const std::size_t slot = static_cast<std::size_t>(index);
  const std::function<void()> stopped = [&w] {
    if (w.cancelled.load(std::memory_order_relaxed)) throw BatchStopped{};
  };
  try {
    w.evaluators[slot] = make_();
    w.evaluators[slot]->set_between_rows(stopped);
  } catch (...) {
    w.unmade[slot] = std::current_exception();
  }
  PairEvaluator* evaluator = w.evaluators[slot].get();
  unsigned long seen = 0;
  while (true) {
    const Task* task;
    std::size_t size;
    std::vector<std::exception_ptr>* failed;
    {
      std::unique_lock<std::mutex> lock(w.mutex);
      w.work_ready.wait(lock, [&] { return w.quit || w.generation != seen; });
      if (w.quit) return;
      seen = w.generation;
      task = w.task;
      size = w.size;
      failed = w.failed;
    }
    while (!w.cancelled.load(std::memory_order_relaxed)) {
      const std::size_t k = w.next.fetch_add(1);
      if (k >= size) break;
      try {
        if (!evaluator) std::rethrow_exception(w.unmade[slot]);
        (*task)(k, *evaluator, stopped);
      } catch (...) {
        (*failed)[k] = std::current_exception();
      }
    }
    std::lock_guard<std::mutex> lock(w.mutex);
    if (--w.busy == 0) w.work_done.notify_all();
  }
}

void EvaluatorTeam::start_workers() {
  workers_ = std::make_unique<Workers>();
  workers_->evaluators.resize(static_cast<std::size_t>(threads_));
  workers_->unmade.resize(static_cast<std::size_t>(threads_));
  try {
    for (int i = 0; i < threads_; ++i) workers_->threads.emplace_back([this, i] { work(i); });
  } catch (const std::system_error& e) {
    stop_workers();
    throw std::runtime_error(std::string("cannot start worker threads: ") + e.what());
  }
}

void EvaluatorTeam::run(std::size_t n, const Task& task, const std::function<void()>& poll) {
  if (n == 0) return;
  if (!workers_) start_workers();
  Workers& w = *workers_;
  std::vector<std::exception_ptr> failed(n);
  {
    std::lock_guard<std::mutex> lock(w.mutex);
    w.task = &task;
    w.size = n;
    w.next.store(0);
    w.cancelled.store(false);
    w.failed = &failed;
    w.busy = static_cast<int>(w.threads.size());
    ++w.generation;
  }
  w.work_ready.notify_all();
  // The workers read this frame's task and failures: none may still be at
  // work when it is left, by an exception of the poll's or normally.
  const auto all_done = [&] {
    std::unique_lock<std::mutex> lock(w.mutex);
    return w.work_done.wait_for(lock, poll_interval, [&] { return w.busy == 0; });
  };
  try {
    while (!all_done()) {
      if (poll) poll();
    }
  } catch (...) {
    w.cancelled.store(true);
    std::unique_lock<std::mutex> lock(w.mutex);
    w.work_done.wait(lock, [&] { return w.busy == 0; });
    throw;
  }
  for (const std::exception_ptr& f : failed) {
    if (f) std::rethrow_exception(f);
  }
}

void EvaluatorTeam::evaluate(const std::vector<ModelPoint>& points, double* values,
                             double* gradients, const std::function<void()>& poll) {
  run(
      points.size(),
      [&](std::size_t k, PairEvaluator& e, const std::function<void()>&) {
        values[k] = gradients ? e.negloglik_gradient(points[k], gradients + k * max_parameters)
                              : e.negloglik(points[k]);
      },
      poll);
}

long EvaluatorTeam::evaluations() const {
  long total = 0;
  if (workers_) {
    for (const auto& e : workers_->evaluators) {
      if (e) total += e->evaluations();
    }
  }
  return total;
}

}  // namespace zelvo
