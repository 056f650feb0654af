// The evaluators of a batch of points; why a fit has them is in
// evaluator_team.h.
#include "estimation/evaluator_team.h"

#include <atomic>
#include <exception>
#include <stdexcept>

#include "estimation/worker_pool.h"

namespace zelvo {

namespace {

// What a worker's evaluator throws between rows when the batch is stopped;
// the batch's own exception (the poll's) is the one that goes on.
struct BatchStopped {};

}  // namespace

EvaluatorTeam::EvaluatorTeam(Make make, int threads)
    : make_(std::move(make)), threads_(std::max(threads, 1)) {}

EvaluatorTeam::~EvaluatorTeam() = default;

std::unique_ptr<PairEvaluator> EvaluatorTeam::take() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!idle_.empty()) {
      std::unique_ptr<PairEvaluator> e = std::move(idle_.back());
      idle_.pop_back();
      return e;
    }
  }
  return make_();
}

void EvaluatorTeam::give_back(std::unique_ptr<PairEvaluator> e) {
  std::lock_guard<std::mutex> lock(mutex_);
  idle_.push_back(std::move(e));
}

void EvaluatorTeam::run(std::size_t n, const Task& task, const std::function<void()>& poll) {
  if (n == 0) return;
  std::vector<std::exception_ptr> failed(n);
  // A task takes an idle evaluator (or a new one) and gives it back: each
  // is made once for the team and reused by the later tasks and batches.
  const auto run_one = [&](std::size_t k, const std::atomic<bool>& cancelled) {
    std::unique_ptr<PairEvaluator> e;
    const std::function<void()> stopped = [&cancelled] {
      if (cancelled.load(std::memory_order_relaxed)) throw BatchStopped{};
    };
    try {
      e = take();
      e->set_between_rows(stopped);
      task(k, *e, stopped);
    } catch (...) {
      failed[k] = std::current_exception();
    }
    if (e) {
      e->set_between_rows(nullptr);
      give_back(std::move(e));
    }
  };
  {
    TaskRun workers(n, threads_, run_one);
    workers.wait(poll, 20);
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
  for (const auto& e : idle_) total += e->evaluations();
  return total;
}

}  // namespace zelvo
