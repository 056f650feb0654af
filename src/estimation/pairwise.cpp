// Pairwise fits on worker threads; see pairwise.h for the design. Each
// pair's fit is the fit engine's, the same as tkf_fit's.
#include "estimation/pairwise.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>

#include "numeric/gsl_errors.h"

namespace zelvo {

PairOutcome fit_pair(const PairwiseSettings& settings, const SequenceCodes& first,
                     const SequenceCodes& second, const DriverOptions& options) {
  PairOutcome out;
  out.fitted = true;
  const PairProblem problem{settings.model, settings.substModel, settings.substModelBF,
                            SequencePair{first.codes, second.codes, first.length, second.length},
                            settings.expected_length, settings.gamma_categories,
                            settings.ambiguity};
  FitRequest request = settings.request;
  request.between_iterations = options.between_iterations;
  clear_gsl_error();
  try {
    out.fit = fit_pair_model(problem, request);
  } catch (const pairwise_cancelled&) {
    clear_gsl_error();
    throw;
  } catch (const std::exception& e) {
    out.error = e.what();
  } catch (...) {
    out.error = "unknown failure";
  }
  clear_gsl_error();
  return out;
}

PairwiseRun::PairwiseRun(const PairwiseSettings& settings, std::vector<SequenceCodes> sequences,
                         std::vector<PairJob> jobs, int threads)
    : settings_(settings),
      sequences_(std::move(sequences)),
      jobs_(std::move(jobs)),
      outcomes_(jobs_.size()) {
  const std::size_t wanted =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), jobs_.size());
  try {
    workers_.reserve(wanted);
    for (std::size_t k = 0; k < wanted; ++k) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++running_workers_;
      }
      try {
        workers_.emplace_back([this] { work(); });
      } catch (...) {
        std::lock_guard<std::mutex> lock(mutex_);
        --running_workers_;
        throw;
      }
    }
  } catch (const std::system_error& e) {
    cancel();
    throw std::runtime_error(std::string("cannot start worker threads: ") + e.what());
  } catch (...) {
    cancel();
    throw;
  }
}

PairwiseRun::~PairwiseRun() { cancel(); }

void PairwiseRun::work() {
  DriverOptions options;
  options.print = false;
  options.between_iterations = [this] {
    if (cancelled_.load(std::memory_order_relaxed)) throw pairwise_cancelled{};
  };
  try {
    while (!cancelled_.load(std::memory_order_relaxed)) {
      const std::size_t k = next_job_.fetch_add(1);
      if (k >= jobs_.size()) break;
      const PairJob& job = jobs_[k];
      outcomes_[k] = fit_pair(settings_, sequences_[job.first], sequences_[job.second], options);
      finished_.fetch_add(1);
    }
  } catch (...) {
    // A cancellation; fit_pair keeps every other failure in its outcome.
  }
  std::lock_guard<std::mutex> lock(mutex_);
  if (--running_workers_ == 0) all_done_.notify_all();
}

bool PairwiseRun::wait_for(int milliseconds) {
  std::unique_lock<std::mutex> lock(mutex_);
  return all_done_.wait_for(lock, std::chrono::milliseconds(milliseconds),
                            [this] { return running_workers_ == 0; });
}

void PairwiseRun::cancel() {
  cancelled_.store(true);
  join_all();
}

void PairwiseRun::join_all() {
  for (std::thread& t : workers_) {
    if (t.joinable()) t.join();
  }
}

std::vector<PairOutcome> run_pairwise(const PairwiseSettings& settings,
                                      const std::vector<SequenceCodes>& sequences,
                                      const std::vector<PairJob>& jobs, int threads,
                                      const std::atomic<bool>* cancel) {
  PairwiseRun run(settings, sequences, jobs, threads);
  while (!(cancel && cancel->load()) && !run.wait_for(20)) {
  }
  run.cancel();  // stops the workers if they are still busy, and joins them
  return run.outcomes();
}

}  // namespace zelvo
