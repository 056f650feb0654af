// Shared indel parameters of a family by the profile composite likelihood;
// the method is described in shared_fit.h.
#include "estimation/shared_fit.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "estimation/box_quasi_newton.h"
#include "estimation/fit_statistics.h"
#include "estimation/search_scale.h"
#include "estimation/worker_pool.h"
#include "numeric/gsl_errors.h"
#include "numeric/gsl_ptr.h"

namespace zelvo {

namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();
// Theta starts at start_values, mu over start_mu_grid (fit_statistics.h).

bool is_shared(const SharedFitSettings& s, int k) {
  return k > p_distance && parameter_in_model(s.model, s.gamma_categories, k) &&
         s.request.free[k];
}

std::vector<int> shared_indices(const SharedFitSettings& s) {
  std::vector<int> out;
  for (int k = 1; k < max_parameters; ++k) {
    if (is_shared(s, k)) out.push_back(k);
  }
  return out;
}

struct PairResult {
  double distance = nan_value;
  double negloglik = nan_value;
  double score[max_parameters] = {};
  std::string error;
};

// One pair's distance at theta and, if asked, its partial gradient there.
PairResult profile_pair(const SharedFitSettings& s, const SequenceCodes& a,
                        const SequenceCodes& b, const ModelPoint& theta, bool with_gradient,
                        const std::atomic<bool>& cancelled) {
  PairResult out;
  const PairProblem problem{s.model, s.substModel, s.substModelBF,
                            SequencePair{a.codes, b.codes, a.length, b.length},
                            s.expected_length, s.gamma_categories, s.ambiguity};
  FitRequest request;
  request.point = theta;
  request.control = s.request.control;
  request.between_iterations = [&cancelled] {
    if (cancelled.load(std::memory_order_relaxed)) throw pairwise_cancelled{};
  };
  clear_gsl_error();
  try {
    // One evaluator for the distance's fit and the gradient at it.
    PairEvaluator evaluator(s.model, s.substModel, s.substModelBF, problem.pair,
                            s.expected_length, s.gamma_categories, s.ambiguity);
    // A cancelled run stops its passes between rows too.
    evaluator.set_between_rows(request.between_iterations);
    const FitOutcome fit = fit_pair_model(problem, request, evaluator);
    out.distance = fit.estimate.values[p_distance];
    out.negloglik = fit.negloglik;
    if (with_gradient) {
      double g[max_parameters] = {};
      out.negloglik = evaluator.negloglik_gradient(fit.estimate, g);
      for (int k = 1; k < max_parameters; ++k) {
        if (parameter_in_model(s.model, s.gamma_categories, k)) out.score[k] = g[k];
      }
    }
    if (!std::isfinite(out.negloglik)) out.error = "the likelihood is not finite";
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

// The shared parameters in the search scale, for the box minimiser.
struct SharedSearch {
  const SharedFitSettings& settings;
  const SharedPairs& pairs;
  int threads;
  const std::function<void()>& poll;
  std::vector<int> free;
  ModelPoint base;
  long passes = 0;

  ModelPoint at(const double* z) const { return from_search_point(base, free, z); }
  std::vector<double> search_point(const ModelPoint& x) const { return to_search_point(free, x); }

  // The composite per pair: the minimiser's tolerance on the gradient then
  // means the same whatever the number of pairs.
  double scale() const { return 1.0 / static_cast<double>(pairs.jobs.size()); }

  BoxProblem problem() {
    BoxProblem p;
    search_box(free, &p.lower, &p.upper);
    p.value = [this](const double* z) {
      ++passes;
      return composite_pass(settings, pairs, at(z), false, threads, poll).value * scale();
    };
    p.value_gradient = [this](const double* z, double* g) {
      ++passes;
      const ModelPoint x = at(z);
      const CompositePass c = composite_pass(settings, pairs, x, true, threads, poll);
      for (std::size_t i = 0; i < free.size(); ++i) {
        const int k = free[i];
        g[i] = c.gradient[k] * search_slope(k, x.values[k]) * scale();
      }
      return c.value * scale();
    };
    return p;
  }
};

}  // namespace

CompositePass composite_pass(const SharedFitSettings& settings, const SharedPairs& pairs,
                             const ModelPoint& theta, bool with_gradient, int threads,
                             const std::function<void()>& poll) {
  const std::size_t n = pairs.jobs.size();
  if (n == 0) throw std::invalid_argument("the shared parameters need at least one pair");
  std::vector<PairResult> results(n);
  {
    TaskRun run(n, threads, [&](std::size_t k, const std::atomic<bool>& cancelled) {
      const PairJob& job = pairs.jobs[k];
      results[k] = profile_pair(settings, pairs.sequences[job.first],
                                pairs.sequences[job.second], theta, with_gradient, cancelled);
    });
    run.wait(poll);
  }
  CompositePass out;
  out.distances.resize(n);
  out.negloglik.resize(n);
  if (with_gradient) out.scores.assign(n * max_parameters, 0.0);
  const std::vector<int> shared = shared_indices(settings);
  for (std::size_t k = 0; k < n; ++k) {
    const PairResult& r = results[k];
    if (!r.error.empty()) {
      throw std::runtime_error("the distance of pair " + std::to_string(pairs.jobs[k].first + 1) +
                               "-" + std::to_string(pairs.jobs[k].second + 1) +
                               " could not be fitted: " + r.error);
    }
    out.distances[k] = r.distance;
    out.negloglik[k] = r.negloglik;
    out.value += r.negloglik;
    if (with_gradient) {
      for (int q : shared) {
        out.scores[k * max_parameters + q] = r.score[q];
        out.gradient[q] += r.score[q];
      }
    }
  }
  return out;
}

namespace {

// The meat J of the sandwich, the variance of the summed score
// S = sum_p s_p, with pairs that share a sequence correlated. Pairs with no
// sequence in common are taken as independent, pairs with one in common as
// correlated in any way, as in the dyadic-robust variance of network data:
// J = sum_{p, q sharing a sequence} s_p s_q' = sum_i u_i u_i' - sum_p s_p s_p',
// u_i the summed score of the pairs that hold sequence i (the second term
// removes the double count of each pair with itself). At the true
// parameters its expectation is Var(S) under that assumption; at the
// estimate the scores sum to 0, which takes about one sequence's worth
// from it, hence the factor n / (n - 1) over the n sequences in the
// pairs. The difference of two sums need not be positive semi-definite:
// its negative eigenvalues (rare; noise of few sequences) are set to 0.
std::vector<double> sequence_clustered_meat(const SharedPairs& pairs,
                                            const std::vector<double>& scores,
                                            const std::vector<int>& differentiated) {
  const std::size_t m = differentiated.size();
  const std::size_t n_sequences = pairs.sequences.size();
  std::vector<double> u(n_sequences * m, 0.0), J(m * m, 0.0);
  std::vector<bool> present(n_sequences, false);
  for (std::size_t p = 0; p < pairs.jobs.size(); ++p) {
    const PairJob& job = pairs.jobs[p];
    present[job.first] = present[job.second] = true;
    for (std::size_t i = 0; i < m; ++i) {
      const double s_i = scores[p * max_parameters + differentiated[i]];
      u[job.first * m + i] += s_i;
      u[job.second * m + i] += s_i;
      for (std::size_t j = 0; j < m; ++j) {
        J[i * m + j] -= s_i * scores[p * max_parameters + differentiated[j]];
      }
    }
  }
  std::size_t n = 0;
  for (std::size_t q = 0; q < n_sequences; ++q) {
    if (!present[q]) continue;
    ++n;
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < m; ++j) J[i * m + j] += u[q * m + i] * u[q * m + j];
  }
  const double correction = n > 1 ? static_cast<double>(n) / static_cast<double>(n - 1) : 1.0;
  for (double& v : J) v *= correction;
  if (m == 0) return J;
  // Negative eigenvalues to 0: J = V max(L, 0) V'.
  matrix_ptr a = make_matrix(m, m);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < m; ++j) gsl_matrix_set(a.get(), i, j, 0.5 * (J[i * m + j] + J[j * m + i]));
  vector_ptr values = make_vector(m);
  matrix_ptr vectors = make_matrix(m, m);
  symmetric_eigen_workspace_ptr work(gsl_eigen_symmv_alloc(m));
  if (!work) throw gsl_failure("could not allocate an eigen workspace");
  if (gsl_eigen_symmv(a.get(), values.get(), vectors.get(), work.get()) != GSL_SUCCESS) return J;
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < m; ++j) {
      double v = 0;
      for (std::size_t k = 0; k < m; ++k) {
        const double lambda = std::max(gsl_vector_get(values.get(), k), 0.0);
        v += gsl_matrix_get(vectors.get(), i, k) * lambda * gsl_matrix_get(vectors.get(), j, k);
      }
      J[i * m + j] = v;
    }
  }
  return J;
}

}  // namespace

SharedFitOutcome fit_shared_model(const SharedFitSettings& settings, const SharedPairs& pairs,
                                  int threads, const std::function<void()>& poll) {
  SharedSearch search{settings, pairs, threads, poll, shared_indices(settings),
                      settings.request.point};
  if (search.free.empty()) {
    throw std::invalid_argument("no indel parameter of the model is marked as shared");
  }
  for (int k : search.free) search.base.values[k] = start_values[k];

  // The start: the best mu of the grid, the others at their start values.
  ModelPoint start = search.base;
  if (is_shared(settings, p_mu)) {
    double best = infinity;
    for (double mu : start_mu_grid) {
      ModelPoint x = search.base;
      x.values[p_mu] = mu;
      ++search.passes;
      const double v = composite_pass(settings, pairs, x, false, threads, poll).value;
      if (v < best) {
        best = v;
        start = x;
      }
    }
  }

  BoxProblem box = search.problem();
  box.between_iterations = poll;
  BoxOptions options;
  options.max_iterations = settings.request.control.max_iterations;
  options.gradient_tolerance = settings.request.control.tolerance;
  const BoxOutcome run = minimise_in_box(box, search.search_point(start), options);

  SharedFitOutcome out;
  out.iterations = run.iterations;
  out.estimate = search.at(run.z.data());
  snap_to_bounds(search.free, &out.estimate);
  out.at_estimate = composite_pass(settings, pairs, out.estimate, true, threads, poll);
  ++search.passes;

  // The curvature over the parameters inside their domain (one TKF92HG
  // class empty or both alike leaves Ps and Kf unidentifiable).
  const bool fragment_limit =
      settings.model == PairModelKind::tkf92hg &&
      (out.estimate.values[p_Ps] <= 0 || out.estimate.values[p_Ps] >= 1 ||
       out.estimate.values[p_Kf] <= parameter_lower[p_Kf]);
  std::vector<int> differentiated;
  for (int k = 0; k < max_parameters; ++k) {
    out.at_lower[k] = is_shared(settings, k) && on_bound(k, out.estimate.values[k], true);
    out.at_upper[k] = is_shared(settings, k) && on_bound(k, out.estimate.values[k], false);
    for (int j = 0; j < max_parameters; ++j) out.hessian[k][j] = out.covariance[k][j] = nan_value;
    if (!is_shared(settings, k) || out.at_lower[k] || out.at_upper[k]) continue;
    if (fragment_limit && (k == p_Ps || k == p_Kf)) continue;
    differentiated.push_back(k);
  }
  const std::size_t m = differentiated.size();
  std::vector<double> rows(m * max_parameters);
  for (std::size_t i = 0; i < m; ++i) {
    const int k = differentiated[i];
    const double h = hessian_step(k, out.estimate.values[k]);
    ModelPoint up = out.estimate, down = out.estimate;
    up.values[k] += h;
    down.values[k] -= h;
    const CompositePass gu = composite_pass(settings, pairs, up, true, threads, poll);
    const CompositePass gd = composite_pass(settings, pairs, down, true, threads, poll);
    search.passes += 2;
    for (int j = 0; j < max_parameters; ++j) {
      rows[i * max_parameters + j] = (gu.gradient[j] - gd.gradient[j]) / (2 * h);
    }
  }
  std::vector<double> H(m * m);
  const std::size_t n_pairs = pairs.jobs.size();
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < m; ++j) {
      H[i * m + j] = 0.5 * (rows[i * max_parameters + differentiated[j]] +
                            rows[j * max_parameters + differentiated[i]]);
      out.hessian[differentiated[i]][differentiated[j]] = H[i * m + j];
    }
  }
  const std::vector<double> J =
      sequence_clustered_meat(pairs, out.at_estimate.scores, differentiated);
  std::vector<double> H_inverse;
  const bool curved = m == 0 || invert_positive_definite(H, m, &H_inverse);
  if (curved && m > 0) {
    // The sandwich H^-1 J H^-1.
    for (std::size_t i = 0; i < m; ++i) {
      for (std::size_t j = 0; j < m; ++j) {
        double v = 0;
        for (std::size_t a = 0; a < m; ++a)
          for (std::size_t b = 0; b < m; ++b) v += H_inverse[i * m + a] * J[a * m + b] * H_inverse[b * m + j];
        out.covariance[differentiated[i]][differentiated[j]] = v;
      }
    }
  }
  out.passes = search.passes;

  bool any_bound = false;
  for (int k = 0; k < max_parameters; ++k) any_bound = any_bound || out.at_lower[k] || out.at_upper[k];
  const std::string after = std::to_string(run.iterations) + " quasi-Newton iterations over " +
                            std::to_string(n_pairs) + " pairs";
  switch (run.status) {
    case BoxStatus::converged:
      if (!curved) {
        out.code = FitCode::not_positive_definite;
        out.reason = "the composite gradient is small but its Hessian is not positive definite";
      } else if (any_bound) {
        out.code = FitCode::converged_at_bound;
        out.reason = "converged after " + after + ", with an estimate on the edge of its domain";
      } else {
        out.code = FitCode::converged;
        out.reason = "converged after " + after;
      }
      break;
    case BoxStatus::iteration_limit:
      out.code = FitCode::iteration_limit;
      out.reason = "the iteration limit (" + std::to_string(options.max_iterations) +
                   ") was reached before the composite gradient was small";
      break;
    case BoxStatus::not_finite:
      out.code = FitCode::not_finite;
      out.reason = "the composite likelihood is not finite at the start";
      break;
    default:
      out.code = FitCode::no_progress;
      out.reason = "the line search found no decrease although the composite gradient is not small";
  }
  return out;
}

}  // namespace zelvo
