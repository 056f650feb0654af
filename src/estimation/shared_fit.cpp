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
#include "estimation/newton_distance.h"
#include "estimation/search_scale.h"
#include "estimation/worker_pool.h"
#include "numeric/gsl_errors.h"

namespace zelvo {

namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();
// Three substitutions per site: the largest distance from which a pair's
// next distance search starts (see warm_distance_fit).
constexpr double warm_start_limit = 3 * brent_start;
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

// The distance at theta by Newton's method from `start`, the pair's
// distance at the theta of the pass before: the minimiser moves theta
// little from one pass to the next, so the optimum is close and a couple of
// steps reach it. False (the caller then fits from the usual start) when
// the search does not converge, or when `start` is beyond
// warm_start_limit: far out the substitutions are near equilibrium, the
// likelihood is nearly flat in the distance and may have several optima (a
// saturated pair's at the upper end, others on the plateau), and a search
// from one of them would stay there however much better the optimum nearer
// the usual start has become. Closer in, the likelihood in log d is close
// to quadratic and has the one optimum the usual search finds too.
bool warm_distance_fit(PairEvaluator& evaluator, const ModelPoint& theta, double start,
                       const std::function<void()>& between, ModelPoint* estimate,
                       double* negloglik) {
  if (!(start >= parameter_lower[p_distance] && start <= warm_start_limit)) return false;
  ModelPoint y = theta;
  const auto derivatives = [&](double d) {
    y.values[p_distance] = d;
    DistanceDerivatives r;
    r.value = evaluator.negloglik_distance_derivatives(y, &r.first, &r.second);
    return r;
  };
  const NewtonOutcome newton = newton_distance(derivatives, start, parameter_lower[p_distance],
                                               parameter_upper[p_distance], between);
  if (!newton.converged) return false;
  *estimate = theta;
  estimate->values[p_distance] = newton.estimate;
  *negloglik = newton.at.value;
  return true;
}

// One pair's distance at theta and, if asked, its partial gradient there.
// A finite `warm_start` is the pair's distance at a nearby theta, where the
// distance's search starts.
PairResult profile_pair(const SharedFitSettings& s, const SequenceCodes& a,
                        const SequenceCodes& b, const ModelPoint& theta, bool with_gradient,
                        double warm_start, const PamDecomposition* decomposed,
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
                            s.expected_length, s.gamma_categories, s.ambiguity, decomposed);
    // A cancelled run stops its passes between rows too.
    evaluator.set_between_rows(request.between_iterations);
    ModelPoint estimate;
    double negloglik = nan_value;
    if (!(std::isfinite(warm_start) &&
          warm_distance_fit(evaluator, theta, warm_start, request.between_iterations, &estimate,
                            &negloglik))) {
      const FitOutcome fit = fit_pair_model(problem, request, evaluator);
      estimate = fit.estimate;
      negloglik = fit.negloglik;
    }
    out.distance = estimate.values[p_distance];
    out.negloglik = negloglik;
    if (with_gradient) {
      double g[max_parameters] = {};
      out.negloglik = evaluator.negloglik_gradient(estimate, g);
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
  // Each pair's distance in the last pass, where its next search starts.
  std::vector<double> distances;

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
      return composite_pass(settings, pairs, at(z), false, threads, poll, &distances).value *
             scale();
    };
    p.value_gradient = [this](const double* z, double* g) {
      ++passes;
      const ModelPoint x = at(z);
      const CompositePass c = composite_pass(settings, pairs, x, true, threads, poll, &distances);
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
                             const std::function<void()>& poll,
                             std::vector<double>* warm_distances) {
  const std::size_t n = pairs.jobs.size();
  if (n == 0) throw std::invalid_argument("the shared parameters need at least one pair");
  const bool warm = warm_distances && warm_distances->size() == n;
  // The matrix decomposed once for every pair's evaluator (a matrix that
  // cannot be is left to each pair, which then reports why).
  PamDecomposition pam;
  const bool decomposed =
      settings.substModel && decompose_pam(settings.substModel, &pam) == GSL_SUCCESS;
  clear_gsl_error();
  std::vector<PairResult> results(n);
  {
    TaskRun run(n, threads, [&](std::size_t k, const std::atomic<bool>& cancelled) {
      const PairJob& job = pairs.jobs[k];
      results[k] = profile_pair(settings, pairs.sequences[job.first],
                                pairs.sequences[job.second], theta, with_gradient,
                                warm ? (*warm_distances)[k] : nan_value,
                                decomposed ? &pam : nullptr, cancelled);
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
  if (warm_distances) *warm_distances = out.distances;
  return out;
}

namespace {

// The covariance of the estimate by the leave-one-sequence-out jackknife.
// Deleting sequence q deletes every pair that holds it; the estimate of the
// rest, theta_(-q), is taken one Newton step from the full estimate, where
// the summed score is 0, so that the rest's gradient there is -u_q (u_q the
// summed score of the pairs that hold q) and its Hessian H_(-q) is H less
// those pairs' own (profile) Hessians:
//
//   theta_(-q) - theta = delta_q = H_(-q)^-1 u_q,
//   V = (n - 1) / n sum_q (delta_q - mean delta)(delta_q - mean delta)',
//
// over the n sequences that are in a pair. For a statistic that is a sum
// of a part of each sequence (the main part of a pair score: what happened
// on each sequence's own lineage) this is exactly unbiased, with n - 1
// degrees of freedom; what is left of a pair score after those parts, it
// counts a few times over, so the errors lean to the safe side.
// The sandwich whose meat sums s_p s_q' over the pairs that share a
// sequence is nearly the same quantity with H in place of every H_(-q), but
// held at the estimate, where the scores sum to 0, its meat is biased low
// in those per-sequence parts by the factor (n - 2)(n - 3) / (n (n - 1))
// (0.54 for 8 sequences, 0.81 for 20): its intervals were too short.
// A sequence without whose pairs the rest is not curved in theta (H_(-q)
// not positive definite) gets the step H^-1 u_q scaled by the pairs' share,
// N / (N - k_q); none at all (every pair holds it): no covariance (false).
bool sequence_jackknife_covariance(const SharedPairs& pairs, const std::vector<double>& scores,
                                   const std::vector<double>& pair_hessians,
                                   const std::vector<double>& H,
                                   const std::vector<double>& H_inverse,
                                   const std::vector<int>& differentiated,
                                   std::vector<double>* covariance) {
  const std::size_t m = differentiated.size();
  const std::size_t n_sequences = pairs.sequences.size();
  const std::size_t n_pairs = pairs.jobs.size();
  std::vector<double> u(n_sequences * m, 0.0), H_rest(n_sequences * m * m);
  std::vector<std::size_t> held(n_sequences, 0);
  for (std::size_t q = 0; q < n_sequences; ++q) {
    std::copy(H.begin(), H.end(), H_rest.begin() + static_cast<std::ptrdiff_t>(q * m * m));
  }
  for (std::size_t p = 0; p < n_pairs; ++p) {
    for (std::size_t q : {pairs.jobs[p].first, pairs.jobs[p].second}) {
      ++held[q];
      for (std::size_t i = 0; i < m; ++i) {
        u[q * m + i] += scores[p * max_parameters + differentiated[i]];
        for (std::size_t j = 0; j < m; ++j) {
          H_rest[(q * m + i) * m + j] -= pair_hessians[(p * m + i) * m + j];
        }
      }
    }
  }
  std::vector<double> deltas;
  std::vector<double> H_rest_inverse;
  for (std::size_t q = 0; q < n_sequences; ++q) {
    if (held[q] == 0) continue;
    std::vector<double> step(m, 0.0);
    const std::vector<double> rest(H_rest.begin() + static_cast<std::ptrdiff_t>(q * m * m),
                                   H_rest.begin() + static_cast<std::ptrdiff_t>((q + 1) * m * m));
    const std::vector<double>* inverse = &H_rest_inverse;
    double factor = 1.0;
    if (!invert_positive_definite(rest, m, &H_rest_inverse)) {
      if (held[q] >= n_pairs) return false;
      inverse = &H_inverse;
      factor = static_cast<double>(n_pairs) / static_cast<double>(n_pairs - held[q]);
    }
    for (std::size_t i = 0; i < m; ++i) {
      for (std::size_t j = 0; j < m; ++j) step[i] += factor * (*inverse)[i * m + j] * u[q * m + j];
    }
    deltas.insert(deltas.end(), step.begin(), step.end());
  }
  const std::size_t n = deltas.size() / std::max<std::size_t>(m, 1);
  covariance->assign(m * m, 0.0);
  if (m == 0 || n < 2) return m == 0;
  std::vector<double> mean(m, 0.0);
  for (std::size_t q = 0; q < n; ++q)
    for (std::size_t i = 0; i < m; ++i) mean[i] += deltas[q * m + i] / static_cast<double>(n);
  const double scale = static_cast<double>(n - 1) / static_cast<double>(n);
  for (std::size_t q = 0; q < n; ++q) {
    for (std::size_t i = 0; i < m; ++i) {
      for (std::size_t j = 0; j < m; ++j) {
        (*covariance)[i * m + j] +=
            scale * (deltas[q * m + i] - mean[i]) * (deltas[q * m + j] - mean[j]);
      }
    }
  }
  return true;
}

// The shared parameters the curvature is taken over: those inside their
// domain (one TKF92HG class empty or both alike leaves Ps and Kf
// unidentifiable).
std::vector<int> differentiable_parameters(const SharedFitSettings& settings,
                                           const ModelPoint& theta) {
  const bool fragment_limit =
      settings.model == PairModelKind::tkf92hg &&
      (theta.values[p_Ps] <= 0 || theta.values[p_Ps] >= 1 ||
       theta.values[p_Kf] <= parameter_lower[p_Kf]);
  std::vector<int> out;
  for (int k : shared_indices(settings)) {
    if (on_bound(k, theta.values[k], true) || on_bound(k, theta.values[k], false)) continue;
    if (fragment_limit && (k == p_Ps || k == p_Kf)) continue;
    out.push_back(k);
  }
  return out;
}

// Each pair's profile Hessian over `differentiated` at theta (m * m per
// pair, symmetrised), by central differences of the pairs' exact profile
// scores: 2 m passes. The jackknife takes out the pairs of a sequence, so
// they are kept pair by pair.
std::vector<double> pair_profile_hessians(const SharedFitSettings& settings,
                                          const SharedPairs& pairs, const ModelPoint& theta,
                                          const std::vector<int>& differentiated, int threads,
                                          const std::function<void()>& poll,
                                          const std::vector<double>* warm_distances = nullptr) {
  const std::size_t m = differentiated.size();
  const std::size_t n_pairs = pairs.jobs.size();
  std::vector<double> pair_hessians(n_pairs * m * m, 0.0);
  for (std::size_t i = 0; i < m; ++i) {
    const int k = differentiated[i];
    const double h = hessian_step(k, theta.values[k]);
    ModelPoint up = theta, down = theta;
    up.values[k] += h;
    down.values[k] -= h;
    // From the distances at theta when given: a step of h moves them little.
    std::vector<double> warm_up, warm_down;
    if (warm_distances) warm_up = warm_down = *warm_distances;
    const CompositePass gu = composite_pass(settings, pairs, up, true, threads, poll,
                                            warm_distances ? &warm_up : nullptr);
    const CompositePass gd = composite_pass(settings, pairs, down, true, threads, poll,
                                            warm_distances ? &warm_down : nullptr);
    for (std::size_t p = 0; p < n_pairs; ++p) {
      for (std::size_t j = 0; j < m; ++j) {
        const std::size_t at = p * max_parameters + differentiated[j];
        // Column i of pair p's Hessian, symmetrised below.
        pair_hessians[(p * m + j) * m + i] = (gu.scores[at] - gd.scores[at]) / (2 * h);
      }
    }
  }
  for (std::size_t p = 0; p < n_pairs; ++p) {
    double* hp = pair_hessians.data() + p * m * m;
    for (std::size_t i = 0; i < m; ++i) {
      for (std::size_t j = i; j < m; ++j) {
        const double v = 0.5 * (hp[i * m + j] + hp[j * m + i]);
        hp[i * m + j] = hp[j * m + i] = v;
      }
    }
  }
  return pair_hessians;
}

// The Hessian of C: the sum of the pairs' own.
std::vector<double> summed_hessian(const std::vector<double>& pair_hessians, std::size_t m) {
  std::vector<double> H(m * m, 0.0);
  if (m == 0) return H;
  for (std::size_t p = 0; p < pair_hessians.size() / (m * m); ++p)
    for (std::size_t i = 0; i < m * m; ++i) H[i] += pair_hessians[p * m * m + i];
  return H;
}

}  // namespace

SharedScore shared_score(const SharedFitSettings& settings, const SharedPairs& pairs,
                         const ModelPoint& theta, bool with_hessian, int threads,
                         const std::function<void()>& poll, std::vector<double> start_distances) {
  SharedScore out;
  out.pass = composite_pass(settings, pairs, theta, true, threads, poll,
                            start_distances.empty() ? nullptr : &start_distances);
  out.differentiated = differentiable_parameters(settings, theta);
  if (with_hessian) {
    out.hessian = summed_hessian(pair_profile_hessians(settings, pairs, theta, out.differentiated,
                                                       threads, poll, &out.pass.distances),
                                 out.differentiated.size());
  }
  return out;
}

SharedFitOutcome fit_shared_model(const SharedFitSettings& settings, const SharedPairs& pairs,
                                  int threads, const std::function<void()>& poll) {
  SharedSearch search{settings, pairs, threads, poll, shared_indices(settings),
                      settings.request.point};
  if (search.free.empty()) {
    throw std::invalid_argument("no indel parameter of the model is marked as shared");
  }
  for (int k : search.free) search.base.values[k] = start_values[k];

  // The start: the best mu of the grid, the others at their start values.
  // The grid's points lie far apart: each pass searches every distance
  // from the usual start, and the search proper starts from the distances
  // of the best.
  ModelPoint start = search.base;
  if (is_shared(settings, p_mu)) {
    double best = infinity;
    for (double mu : start_mu_grid) {
      ModelPoint x = search.base;
      x.values[p_mu] = mu;
      ++search.passes;
      std::vector<double> distances;
      const double v = composite_pass(settings, pairs, x, false, threads, poll, &distances).value;
      if (v < best) {
        best = v;
        start = x;
        search.distances = std::move(distances);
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
  out.at_estimate =
      composite_pass(settings, pairs, out.estimate, true, threads, poll, &search.distances);
  ++search.passes;

  for (int k = 0; k < max_parameters; ++k) {
    out.at_lower[k] = is_shared(settings, k) && on_bound(k, out.estimate.values[k], true);
    out.at_upper[k] = is_shared(settings, k) && on_bound(k, out.estimate.values[k], false);
    for (int j = 0; j < max_parameters; ++j) out.hessian[k][j] = out.covariance[k][j] = nan_value;
  }
  const std::vector<int> differentiated = differentiable_parameters(settings, out.estimate);
  const std::size_t m = differentiated.size();
  const std::size_t n_pairs = pairs.jobs.size();
  const std::vector<double> pair_hessians =
      pair_profile_hessians(settings, pairs, out.estimate, differentiated, threads, poll);
  search.passes += 2 * static_cast<long>(m);
  const std::vector<double> H = summed_hessian(pair_hessians, m);
  for (std::size_t i = 0; i < m; ++i)
    for (std::size_t j = 0; j < m; ++j) out.hessian[differentiated[i]][differentiated[j]] = H[i * m + j];
  std::vector<double> H_inverse;
  const bool curved = m == 0 || invert_positive_definite(H, m, &H_inverse);
  std::vector<double> V;
  if (curved && m > 0 &&
      sequence_jackknife_covariance(pairs, out.at_estimate.scores, pair_hessians, H, H_inverse,
                                    differentiated, &V)) {
    for (std::size_t i = 0; i < m; ++i)
      for (std::size_t j = 0; j < m; ++j) out.covariance[differentiated[i]][differentiated[j]] = V[i * m + j];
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
