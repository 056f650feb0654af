// Pairwise fits of many sequences on native threads. A distance matrix needs
// one independent maximum-likelihood fit per pair i < j, so the pairs are
// shared out among worker threads that each take the next unfitted pair
// until none is left. They are taken longest first (by the cells of their
// table), so that the last pairs to start are the shortest ones and no
// thread is left with a long pair while the others have run out of work.
// Every pair's fit reads only the shared, read-only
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
// Each pair is fitted by the fit engine (fit_engine.h), estimates, standard
// errors and convergence record alike, exactly as a single fit would be.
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
#include "estimation/fit_engine.h"
#include "estimation/worker_pool.h"
#include "matrix/pam.h"

namespace zelvo {

struct PairwiseSettings {
  PairModelKind model = PairModelKind::tkf91;
  FitRequest request;  // what every pair estimates and holds
  double expected_length = 0;
  int gamma_categories = 1;  // rate categories among sites (1: none)
  const gsl_matrix* substModel = nullptr;  // one PAM unit
  const gsl_vector* substModelBF = nullptr;
  const AmbiguitySets* ambiguity = nullptr;  // codes past the residues stand for sets
  // The decomposition of substModel, which every pair's evaluator copies
  // (null: each decomposes the matrix itself).
  const PamDecomposition* decomposed = nullptr;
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

struct PairOutcome {
  bool fitted = false;  // false if the run was cancelled before this pair
  FitOutcome fit{};
  std::string error;  // empty when the fit succeeded
};

// One pair's fit, on the calling thread. Failures of the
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
  int threads() const { return run_.threads(); }
  // The outcomes in the order of the jobs; call after wait_for() returned
  // true (or after cancel(), when unfitted pairs have fitted = false).
  const std::vector<PairOutcome>& outcomes() const { return outcomes_; }

 private:
  // Fits the `taken`-th job of order_.
  void fit_job(std::size_t taken, const std::atomic<bool>& cancelled);

  PamDecomposition pam_;  // of the matrix, decomposed once for all pairs
  const PairwiseSettings settings_;
  const std::vector<SequenceCodes> sequences_;
  const std::vector<PairJob> jobs_;
  const std::vector<std::size_t> order_;  // job numbers, longest pair first
  std::vector<PairOutcome> outcomes_;  // slot k is written only by the fit of job k
  std::atomic<std::size_t> finished_{0};
  TaskRun run_;  // last: its workers start once everything above is in place
};

// Runs all jobs and waits for them; `cancel` may be set from another thread
// to stop early. For callers that need no interrupt handling of their own.
std::vector<PairOutcome> run_pairwise(const PairwiseSettings& settings,
                                      const std::vector<SequenceCodes>& sequences,
                                      const std::vector<PairJob>& jobs, int threads,
                                      const std::atomic<bool>* cancel = nullptr);

}  // namespace zelvo
