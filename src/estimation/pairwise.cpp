// Pairwise fits on worker threads; see pairwise.h for the design.
//
// Standard errors. At the maximum-likelihood estimate x of the n estimated
// parameters, the asymptotic covariance is the inverse of the Hessian H of
// the negative log-likelihood f. H is taken by central differences,
//   H_ii = (f(x + h_i) - 2 f(x) + f(x - h_i)) / h_i^2,
//   H_ij = (f(x + h_i + h_j) - f(x + h_i - h_j) - f(x - h_i + h_j)
//           + f(x - h_i - h_j)) / (4 h_i h_j),
// with h_i = 1e-3 x_i (for r, 1e-3 of its distance to the nearer end of
// (0, 1); on_domain_edge says when there are none): small enough that the truncation error is of
// order 1e-6 of H, large enough that rounding in f (whose value is in the hundreds or thousands)
// stays far below the curvature. H is inverted by its Cholesky factor, which
// also tells whether it is positive definite; when it is not (the
// likelihood is flat or saturated there) the standard errors are NaN.
#include "estimation/pairwise.h"

#include <gsl/gsl_vector.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>

#include "estimation/cached_objectives.h"
#include "estimation/objective.h"
#include "estimation/params.h"
#include "estimation/tkf91.h"
#include "estimation/tkf92.h"
#include "numeric/gsl_errors.h"

namespace zelvo {

namespace {

constexpr double relative_step = 1e-3;

// The negative log-likelihood in the estimated parameters, (distance) or
// (distance, mu[, r]): the estimators' cached objectives, which give the
// exported objectives' values without a matrix power's eigen decomposition
// at every point.
double neg_log_likelihood_at(const PairwiseSettings& s, const PairData& p, ObjectiveCache& cache,
                             std::vector<double> x) {
  if (s.estimate == PairEstimate::distance) {
    if (s.model == PairModel::tkf91) {
      Tkf91Block1D block{
          {s.expected_length, s.mu, s.substModel, s.substModelBF, p.seq1, p.seq2, p.len1, p.len2},
          &cache};
      return tkf91_cached_1d(x[0], &block);
    }
    Tkf92Block1D block{{s.expected_length, s.mu, s.r, s.substModel, s.substModelBF, p.seq1,
                        p.seq2, p.len1, p.len2},
                       &cache};
    return tkf92_cached_1d(x[0], &block);
  }
  BlockND block{{s.expected_length, s.substModel, s.substModelBF, p.seq1, p.seq2, p.len1, p.len2},
                &cache};
  gsl_vector_view v = gsl_vector_view_array(x.data(), x.size());
  return s.model == PairModel::tkf91 ? tkf91_cached_2d(&v.vector, &block)
                                     : tkf92_cached_3d(&v.vector, &block);
}

// An estimate closer to the edge of its domain (0 for every parameter, and
// 1 for r) than the simplex resolves, its size tolerance, cannot be told
// from one on the edge, where the curvature says nothing about the
// uncertainty: such an estimate gets no standard errors. Pairs without
// indels, whose mu runs to 0, are the common case.
bool on_domain_edge(const std::vector<double>& x) {
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (!(x[i] >= simplex_size_tolerance)) return true;
  }
  return x.size() == 3 && !(1 - x[2] >= simplex_size_tolerance);
}

std::vector<double> difference_steps(const std::vector<double>& x) {
  std::vector<double> h(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) h[i] = relative_step * x[i];
  if (x.size() == 3) h[2] = relative_step * std::min(x[2], 1 - x[2]);  // r in (0, 1)
  return h;
}

// Row-major central-difference Hessian of f at x.
template <class F>
std::vector<double> hessian(const F& f, const std::vector<double>& x,
                            const std::vector<double>& h) {
  const std::size_t n = x.size();
  const double fx = f(x);
  std::vector<double> H(n * n);
  auto at = [&](std::size_t i, double di, std::size_t j, double dj) {
    std::vector<double> y = x;
    y[i] += di;
    y[j] += dj;
    return f(y);
  };
  for (std::size_t i = 0; i < n; ++i) {
    H[i * n + i] = (at(i, h[i], i, 0) - 2 * fx + at(i, -h[i], i, 0)) / (h[i] * h[i]);
    for (std::size_t j = 0; j < i; ++j) {
      const double cross = (at(i, h[i], j, h[j]) - at(i, h[i], j, -h[j]) - at(i, -h[i], j, h[j]) +
                            at(i, -h[i], j, -h[j])) /
                           (4 * h[i] * h[j]);
      H[i * n + j] = H[j * n + i] = cross;
    }
  }
  return H;
}

// Square roots of the diagonal of H^-1, through H = L L^T: the diagonal of
// H^-1 = L^-T L^-1 holds the squared column norms of L^-1. NaN throughout
// when H is not positive definite or not finite.
std::vector<double> inverse_diagonal_sqrt(const std::vector<double>& H, std::size_t n) {
  std::vector<double> L(n * n, 0.0);
  const std::vector<double> none(n, not_available);
  for (std::size_t j = 0; j < n; ++j) {
    double d = H[j * n + j];
    for (std::size_t k = 0; k < j; ++k) d -= L[j * n + k] * L[j * n + k];
    if (!(d > 0) || !std::isfinite(d)) return none;
    L[j * n + j] = std::sqrt(d);
    for (std::size_t i = j + 1; i < n; ++i) {
      double s = H[i * n + j];
      for (std::size_t k = 0; k < j; ++k) s -= L[i * n + k] * L[j * n + k];
      L[i * n + j] = s / L[j * n + j];
    }
  }
  // Column c of L^-1 by forward substitution of the unit vector e_c.
  std::vector<double> se(n);
  for (std::size_t c = 0; c < n; ++c) {
    std::vector<double> y(n, 0.0);
    double norm2 = 0;
    for (std::size_t i = c; i < n; ++i) {
      double s = i == c ? 1.0 : 0.0;
      for (std::size_t k = c; k < i; ++k) s -= L[i * n + k] * y[k];
      y[i] = s / L[i * n + i];
      norm2 += y[i] * y[i];
    }
    se[c] = std::sqrt(norm2);
  }
  return se;
}

// Nelder-Mead restarts. The estimators' simplex starts with fixed steps on
// the raw scale; where the likelihood is highest with mu (and r) at 0, the
// edge of the domain, its vertices beyond the edge are infinite and it
// contracts against the edge until its size test is met, wherever the
// distance is. A fresh simplex at the converged point, with steps scaled to
// that point, can move again; restarts go on while they improve the value
// by more than restart_tolerance (relative), at most max_restarts times.
// Each restart depends only on the pair, so the results do not depend on
// the threads.
constexpr double restart_relative_step = 0.1;
constexpr double restart_min_step = 1e-4;
constexpr double restart_tolerance = 1e-9;
constexpr int max_restarts = 5;

std::vector<double> restart_steps(const std::vector<double>& x) {
  std::vector<double> step(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    step[i] = std::max(restart_relative_step * std::fabs(x[i]), restart_min_step);
  }
  // r stays below 1: a vertex at or beyond it is infinite from the start.
  if (x.size() == 3 && x[2] + step[2] >= 1) step[2] = -step[2];
  return step;
}

MultiminOutcome restart_simplex(const PairwiseSettings& settings, const PairData& pair,
                                ObjectiveCache& cache, const DriverOptions& options,
                                MultiminOutcome best) {
  const bool tkf92 = settings.model == PairModel::tkf92;
  BlockND block{{settings.expected_length, pair.substModel, pair.substModelBF, pair.seq1,
                 pair.seq2, pair.len1, pair.len2},
                &cache};
  DriverOptions silent;
  silent.print = false;
  silent.between_iterations = options.between_iterations;
  for (int k = 0; k < max_restarts && std::isfinite(best.value); ++k) {
    SimplexSlots slots{{tkf92 ? &tkf92_cached_3d : &tkf91_cached_2d, best.x.size(), &block},
                       best.x,
                       restart_steps(best.x),
                       "",
                       ""};
    MultiminOutcome next;
    try {
      next = run_simplex(slots, silent);
    } catch (const std::exception&) {
      // A failed evaluation near the estimate: keep what the earlier runs
      // found (a cancellation is no std::exception and passes through).
      clear_gsl_error();
      clear_objective_failure();
      break;
    }
    const bool improved = best.value - next.value > restart_tolerance * std::fabs(best.value);
    next.iterations += best.iterations;
    if (next.value < best.value) {
      best = next;
    } else {
      best.iterations = next.iterations;
    }
    if (!improved) break;
  }
  return best;
}

std::vector<double> standard_errors(const PairwiseSettings& settings, const PairData& pair,
                                    ObjectiveCache& cache, const std::vector<double>& estimate) {
  const auto f = [&](const std::vector<double>& x) {
    return neg_log_likelihood_at(settings, pair, cache, x);
  };
  if (on_domain_edge(estimate)) return std::vector<double>(estimate.size(), not_available);
  const std::vector<double> h = difference_steps(estimate);
  const std::vector<double> se = inverse_diagonal_sqrt(hessian(f, estimate, h), estimate.size());
  // A failed evaluation (recorded, NaN) has already made the result NaN.
  clear_objective_failure();
  clear_gsl_error();
  return se;
}

void fill_fit(const PairwiseSettings& settings, const PairData& pair, const DriverOptions& options,
              PairOutcome* out) {
  const bool tkf92 = settings.model == PairModel::tkf92;
  // One decomposition of the one-unit matrix for the restarts and the
  // standard errors of this pair.
  ObjectiveCache cache(pair.substModel, EvaluationMode::fast);
  std::vector<double> estimate;
  if (settings.estimate == PairEstimate::distance) {
    const BrentOutcome o =
        tkf92 ? tkf92_estimate_distance(pair, settings.mu, settings.r, settings.expected_length,
                                        options)
              : tkf91_estimate_distance(pair, settings.mu, settings.expected_length, options);
    out->distance = o.estimate;
    out->mu = settings.mu;
    if (tkf92) out->r = settings.r;
    out->neg_log_likelihood = o.value;
    out->iterations = o.iterations;
    out->converged = o.converged;
    out->at_end = o.at_end;
    estimate = {o.estimate};
  } else {
    const MultiminOutcome o = restart_simplex(
        settings, pair, cache, options,
        tkf92 ? tkf92_estimate_simplex(pair, settings.expected_length, options)
              : tkf91_estimate_simplex(pair, settings.expected_length, options));
    out->distance = o.x[0];
    out->mu = o.x[1];
    if (tkf92) out->r = o.x[2];
    out->neg_log_likelihood = o.value;
    out->iterations = o.iterations;
    out->converged = o.converged;
    estimate = o.x;
  }
  const std::vector<double> se = standard_errors(settings, pair, cache, estimate);
  out->se_distance = se[0];
  if (se.size() > 1) out->se_mu = se[1];
  if (se.size() > 2) out->se_r = se[2];
}

}  // namespace

PairOutcome fit_pair(const PairwiseSettings& settings, const SequenceCodes& first,
                     const SequenceCodes& second, const DriverOptions& options) {
  PairOutcome out;
  out.fitted = true;
  const PairData pair{first.codes,   second.codes,        first.length,
                      second.length, settings.substModel, settings.substModelBF};
  clear_gsl_error();
  clear_objective_failure();
  try {
    fill_fit(settings, pair, options, &out);
  } catch (const pairwise_cancelled&) {
    clear_gsl_error();
    clear_objective_failure();
    throw;
  } catch (const std::exception& e) {
    out.error = e.what();
  } catch (...) {
    out.error = "unknown failure";
  }
  clear_gsl_error();
  clear_objective_failure();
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
