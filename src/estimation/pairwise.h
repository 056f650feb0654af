// Pairwise fits of many sequences on native threads. A distance matrix needs
// one independent maximum-likelihood fit per pair i < j, so the pairs are
// shared out among worker threads that each take the next unfitted pair
// until none is left. Every pair's fit reads only the shared, read-only
// inputs (codes, one-unit matrix, frequencies) and writes only its own
// outcome slot, so the outcomes do not depend on the number of threads or
// on which thread fitted which pair.
//
// The workers never print and never touch R: the caller converts every
// input beforehand, waits for the run, and may cancel it, which stops each
// worker at its estimator's next iteration. GSL's error handler is
// process-wide and must be installed (once, on the starting thread) around
// the whole run; the messages it records are per thread.
//
// The standard errors come from the curvature of the negative
// log-likelihood at the estimate: a central-difference Hessian in the
// estimated parameters (steps of 1e-3 of each value), inverted; with the
// distance alone that is 2 extra evaluations, 1 / f''(d) being its variance.
#pragma once

#include <gsl/gsl_matrix.h>
#include <gsl/gsl_vector.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "estimation/drivers.h"

namespace zelvo {

enum class PairModel { tkf91, tkf92 };
// The distance alone with the indel parameters fixed (Brent), or the distance
// with them (simplex).
enum class PairEstimate { distance, all };

struct PairwiseSettings {
  PairModel model = PairModel::tkf91;
  PairEstimate estimate = PairEstimate::distance;
  double mu = 0;  // fixed values when only the distance is estimated
  double r = 0;   // TKF92 only
  double expected_length = 0;
  const gsl_matrix* substModel = nullptr;  // one PAM unit
  const gsl_vector* substModelBF = nullptr;
};

struct SequenceCodes {
  const int* codes;
  int length;
};

// Fit the pair (sequences[first], sequences[second]); `first` is the
// ancestor, the sequence whose residues select the matrix rows.
struct PairJob {
  int first;
  int second;
};

inline constexpr double not_available = std::numeric_limits<double>::quiet_NaN();

struct PairOutcome {
  bool fitted = false;  // false if the run was cancelled before this pair
  double distance = not_available;
  double mu = not_available;
  double r = not_available;
  double neg_log_likelihood = not_available;
  // Standard errors from the inverse Hessian; NaN when the curvature is not
  // positive definite (a flat or saturated likelihood).
  double se_distance = not_available;
  double se_mu = not_available;
  double se_r = not_available;
  int iterations = 0;
  bool converged = false;
  RangeEnd at_end = RangeEnd::none;  // Brent only
  std::string error;                 // empty when the fit succeeded
};

// One pair's fit and standard errors, on the calling thread. Failures of the
// fit are caught and put in `error`; only what `between_iterations` throws
// (a cancellation) passes through.
PairOutcome fit_pair(const PairwiseSettings& settings, const SequenceCodes& first,
                     const SequenceCodes& second, const DriverOptions& options);

// Thrown inside a worker to stop its fit when the run is cancelled.
struct pairwise_cancelled {};

// A run of pair jobs on worker threads, started by the constructor. The
// object owns its threads: destroying it cancels what is left and joins
// them, so no thread outlives it on any path (an interrupt included).
class PairwiseRun {
 public:
  PairwiseRun(const PairwiseSettings& settings, std::vector<SequenceCodes> sequences,
              std::vector<PairJob> jobs, int threads);
  ~PairwiseRun();
  PairwiseRun(const PairwiseRun&) = delete;
  PairwiseRun& operator=(const PairwiseRun&) = delete;

  // Waits until every worker has finished or `milliseconds` have passed;
  // true when all have finished.
  bool wait_for(int milliseconds);
  // Asks the workers to stop at their next iteration, and joins them.
  void cancel();
  std::size_t finished_pairs() const { return finished_.load(); }
  int threads() const { return static_cast<int>(workers_.size()); }
  // The outcomes in the order of the jobs; call after wait_for() returned
  // true (or after cancel(), when unfitted pairs have fitted = false).
  const std::vector<PairOutcome>& outcomes() const { return outcomes_; }

 private:
  void work();
  void join_all();

  const PairwiseSettings settings_;
  const std::vector<SequenceCodes> sequences_;
  const std::vector<PairJob> jobs_;
  std::vector<PairOutcome> outcomes_;  // slot k is written only by the fit of job k
  std::atomic<std::size_t> next_job_{0};
  std::atomic<std::size_t> finished_{0};
  std::atomic<bool> cancelled_{false};
  std::mutex mutex_;
  std::condition_variable all_done_;
  int running_workers_ = 0;  // guarded by mutex_
  std::vector<std::thread> workers_;
};

// Runs all jobs and waits for them; `cancel` may be set from another thread
// to stop early. For callers that need no interrupt handling of their own.
std::vector<PairOutcome> run_pairwise(const PairwiseSettings& settings,
                                      const std::vector<SequenceCodes>& sequences,
                                      const std::vector<PairJob>& jobs, int threads,
                                      const std::atomic<bool>* cancel = nullptr);

}  // namespace zelvo
