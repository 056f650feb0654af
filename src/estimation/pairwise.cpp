// Pairwise fits on worker threads; see pairwise.h for the design. Each
// pair's fit is the fit engine's, the same as tkf_fit's.
#include "estimation/pairwise.h"

#include <algorithm>
#include <cmath>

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
    PairEvaluator evaluator(settings.model, settings.substModel, settings.substModelBF,
                            problem.pair, settings.expected_length, settings.gamma_categories,
                            settings.ambiguity, settings.decomposed);
    out.fit = fit_pair_model(problem, request, evaluator);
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

namespace {

// The job numbers by decreasing size of the pair's table (ties in job
// order), the order in which the workers take them.
std::vector<std::size_t> longest_first(const std::vector<SequenceCodes>& sequences,
                                       const std::vector<PairJob>& jobs) {
  std::vector<double> cells(jobs.size());
  for (std::size_t k = 0; k < jobs.size(); ++k) {
    cells[k] = static_cast<double>(sequences[jobs[k].first].length + 1) *
               static_cast<double>(sequences[jobs[k].second].length + 1);
  }
  std::vector<std::size_t> order(jobs.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(),
                   [&cells](std::size_t a, std::size_t b) { return cells[a] > cells[b]; });
  return order;
}

// The settings with the matrix decomposed once into `pam` for every pair's
// evaluator; a matrix that cannot be decomposed is left to each pair's
// fit, which then fails with the reason as its error.
PairwiseSettings decomposed_once(PairwiseSettings settings, PamDecomposition* pam) {
  settings.decomposed = nullptr;
  if (settings.substModel && decompose_pam(settings.substModel, pam) == GSL_SUCCESS) {
    settings.decomposed = pam;
  }
  clear_gsl_error();
  return settings;
}

}  // namespace

PairwiseRun::PairwiseRun(const PairwiseSettings& settings, std::vector<SequenceCodes> sequences,
                         std::vector<PairJob> jobs, int threads)
    : settings_(decomposed_once(settings, &pam_)),
      sequences_(std::move(sequences)),
      jobs_(std::move(jobs)),
      order_(longest_first(sequences_, jobs_)),
      outcomes_(jobs_.size()),
      run_(jobs_.size(), threads,
           [this](std::size_t k, const std::atomic<bool>& cancelled) { fit_job(k, cancelled); }) {}

PairwiseRun::~PairwiseRun() { cancel(); }

void PairwiseRun::fit_job(std::size_t taken, const std::atomic<bool>& cancelled) {
  const std::size_t k = order_[taken];
  DriverOptions options;
  options.print = false;
  options.between_iterations = [&cancelled] {
    if (cancelled.load(std::memory_order_relaxed)) throw pairwise_cancelled{};
  };
  const PairJob& job = jobs_[k];
  outcomes_[k] = fit_pair(settings_, sequences_[job.first], sequences_[job.second], options);
  finished_.fetch_add(1);
}

bool PairwiseRun::wait_for(int milliseconds) { return run_.wait_for(milliseconds); }

void PairwiseRun::cancel() { run_.stop(); }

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
