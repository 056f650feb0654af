// The fit engine; the strategy is described in fit_engine.h.
//
// The curvature for standard errors is the Hessian of the negative
// log-likelihood in the natural scale, by central differences of the exact
// gradient: H_ij = (g_j(x + h_i e_i) - g_j(x - h_i e_i)) / (2 h_i),
// symmetrised, with h_i = 1e-4 of the estimate (of its distance to the
// nearer end for the probabilities r and Ps). Differencing an exact
// gradient loses only one order of the step, so the error is of order
// 1e-8 of H.
#include "estimation/fit_engine.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <vector>

#include "estimation/box_quasi_newton.h"
#include "estimation/drivers.h"
#include "estimation/fit_statistics.h"
#include "estimation/newton_distance.h"
#include "estimation/search_scale.h"
#include "numeric/gsl_errors.h"

namespace zelvo {

namespace {

constexpr double nan_value = std::numeric_limits<double>::quiet_NaN();
constexpr double infinity = std::numeric_limits<double>::infinity();

// Where a joint fit starts for the parameters it estimates, unless a
// nested fit gives better; mu is searched over mu_grid first.
constexpr double default_start[max_parameters] = {100.0, 0.01, 0.5, 0.5, 2.0, 1.0};
constexpr double mu_grid[] = {1e-4, 1e-3, 1e-2, 1e-1};
// A fragment model started from the model nested in it: r just above 0,
// Ps at 1 (class 2 empty).
constexpr double nested_r = 1e-4;
// The distances a grid start tries, geometric over the useful range.
constexpr double distance_grid[] = {2.0, 6.0, 18.0, 50.0, 130.0, 350.0, 1000.0};
// Every start runs this many iterations; only the best goes on.
constexpr int trial_iterations = 4;

std::unique_ptr<PairEvaluator> evaluator_for(const PairProblem& p, PairModelKind model) {
  return std::make_unique<PairEvaluator>(model, p.one_unit, p.frequencies, p.pair,
                                         p.expected_length, p.gamma_categories, p.ambiguity);
}

std::vector<int> free_indices(PairModelKind model, int categories, const bool* free) {
  std::vector<int> out;
  for (int k = 0; k < max_parameters; ++k) {
    if (parameter_in_model(model, categories, k) && free[k]) out.push_back(k);
  }
  return out;
}

// One model's free parameters in the search scale.
struct Search {
  PairEvaluator& evaluator;
  ModelPoint base;  // the held values
  std::vector<int> free;

  ModelPoint at(const double* z) const {
    ModelPoint x = base;
    for (std::size_t i = 0; i < free.size(); ++i) {
      const int k = free[i];
      x.values[k] = std::min(std::max(from_search(k, z[i]), parameter_lower[k]),
                             parameter_upper[k]);
    }
    return x;
  }

  std::vector<double> search_point(const ModelPoint& x) const {
    std::vector<double> z(free.size());
    for (std::size_t i = 0; i < free.size(); ++i) z[i] = to_search(free[i], x.values[free[i]]);
    return z;
  }

  BoxProblem problem(const std::function<void()>& between) {
    BoxProblem p;
    for (int k : free) {
      p.lower.push_back(to_search(k, parameter_lower[k]));
      p.upper.push_back(to_search(k, parameter_upper[k]));
    }
    // The stop hook runs before every evaluation too, not only between
    // iterations: an iteration of a long pair costs several evaluations,
    // and an interrupt or a time limit should not wait for all of them.
    p.value = [this, between](const double* z) {
      if (between) between();
      return evaluator.negloglik(at(z));
    };
    p.value_gradient = [this, between](const double* z, double* g) {
      if (between) between();
      const ModelPoint x = at(z);
      double natural[max_parameters];
      const double f = evaluator.negloglik_gradient(x, natural);
      for (std::size_t i = 0; i < free.size(); ++i) {
        const int k = free[i];
        g[i] = natural[k] * search_slope(k, x.values[k]);
      }
      return f;
    };
    p.between_iterations = between;
    return p;
  }
};

struct Candidate {
  ModelPoint point;
  double value;
};

// Brent's distance with everything else at `x`.
Candidate brent_distance(PairEvaluator& evaluator, ModelPoint x,
                         const std::function<void()>& between, BrentOutcome* outcome = nullptr) {
  struct Closure {
    PairEvaluator* evaluator;
    ModelPoint x;
  } closure{&evaluator, x};
  gsl_function f;
  f.function = [](double d, void* c) {
    auto* self = static_cast<Closure*>(c);
    ModelPoint y = self->x;
    y.values[p_distance] = d;
    return self->evaluator->negloglik(y);
  };
  f.params = &closure;
  DriverOptions options;
  options.print = false;
  options.between_iterations = between;
  const BrentOutcome b = run_brent(f, options);
  if (outcome) *outcome = b;
  x.values[p_distance] = b.estimate;
  return {x, b.value};
}

// The starting points of a joint fit over `free`: the best few Brent
// distances over the mu grid (when both are free), else one.
std::vector<Candidate> grid_starts(PairEvaluator& evaluator, const ModelPoint& base,
                                   const bool* free, const FitRequest& request) {
  std::vector<Candidate> starts;
  if (!free[p_distance]) {
    starts.push_back({base, evaluator.negloglik(base)});
    return starts;
  }
  std::vector<double> mus;
  if (free[p_mu]) {
    mus.assign(std::begin(mu_grid), std::end(mu_grid));
  } else {
    mus.push_back(base.values[p_mu]);
  }
  for (double mu : mus) {
    ModelPoint x = base;
    x.values[p_mu] = mu;
    Candidate best{x, infinity};
    for (double d : distance_grid) {
      x.values[p_distance] = d;
      const double v = evaluator.negloglik(x);
      if (v < best.value) best = {x, v};
    }
    if (std::isfinite(best.value)) starts.push_back(best);
  }
  std::stable_sort(starts.begin(), starts.end(),
                   [](const Candidate& a, const Candidate& b) { return a.value < b.value; });
  // The fragment models also start from the optimum of the model nested in
  // them, which is usually the best start: two grid starts fewer there.
  const int wanted = evaluator.model() == PairModelKind::tkf91 ? request.control.starts
                                                               : request.control.starts - 2;
  const std::size_t keep = static_cast<std::size_t>(std::max(1, wanted));
  if (starts.size() > keep) starts.resize(keep);
  return starts;
}

// TKF92HG starts from a TKF92 optimum x: classes split as (Ps, Kf) over a
// small grid, the class-1 distance chosen so that the mean distance over
// the classes stays that of x, with x's mu and r and with moderate ones (an
// optimum of TKF92 with mu or r on its edge says little about those of a
// split); the `keep` best by their value.
std::vector<Candidate> class_split_starts(PairEvaluator& evaluator, const ModelPoint& x,
                                          const bool* free, int keep) {
  constexpr double shares[] = {0.9, 0.7, 0.5, 0.3};
  constexpr double factors[] = {2.0, 4.0, 10.0, 30.0, 100.0, 1000.0};
  ModelPoint moderate = x;
  if (free[p_mu]) moderate.values[p_mu] = std::max(x.values[p_mu], 1e-3);
  if (free[p_r]) moderate.values[p_r] = std::max(x.values[p_r], 0.5);
  std::vector<Candidate> out;
  for (const ModelPoint& from : {x, moderate}) {
    for (double ps : shares) {
      for (double kf : factors) {
        ModelPoint y = from;
        if (free[p_Ps]) y.values[p_Ps] = ps;
        if (free[p_Kf]) y.values[p_Kf] = kf;
        if (free[p_distance]) {
          const double mean = y.values[p_Ps] + (1 - y.values[p_Ps]) * y.values[p_Kf];
          y.values[p_distance] =
              std::max(parameter_lower[p_distance], x.values[p_distance] / mean);
        }
        out.push_back({y, evaluator.negloglik(y)});
        if (!free[p_Kf]) break;
      }
      if (!free[p_Ps]) break;
    }
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Candidate& a, const Candidate& b) { return a.value < b.value; });
  if (out.size() > static_cast<std::size_t>(std::max(1, keep))) out.resize(std::max(1, keep));
  return out;
}

struct JointResult {
  ModelPoint point;
  double value = infinity;
  BoxOutcome box;
  int iterations = 0;
  bool found = false;
};

JointResult fit_joint(const PairProblem& problem, PairModelKind model, const bool* free,
                      const ModelPoint& held, const FitRequest& request, long* evaluations);

// The optimum of the model nested in `model` (TKF91 in TKF92, TKF92 in
// TKF92HG) over the same free parameters, as a start of `model`.
bool nested_start(const PairProblem& problem, PairModelKind model, const bool* free,
                  const ModelPoint& held, const FitRequest& request, ModelPoint* start,
                  long* evaluations) {
  PairModelKind inner;
  bool inner_free[max_parameters];
  std::copy(free, free + max_parameters, inner_free);
  ModelPoint x = held;
  if (model == PairModelKind::tkf92 && free[p_r]) {
    inner = PairModelKind::tkf91;
    inner_free[p_r] = false;
  } else if (model == PairModelKind::tkf92hg && free[p_Ps]) {
    inner = PairModelKind::tkf92;
    inner_free[p_Ps] = inner_free[p_Kf] = false;
  } else {
    return false;
  }
  if (free_indices(inner, problem.gamma_categories, inner_free).empty()) return false;
  const JointResult inner_fit = fit_joint(problem, inner, inner_free, held, request, evaluations);
  if (!inner_fit.found) return false;
  x = inner_fit.point;
  if (inner == PairModelKind::tkf91) {
    x.values[p_r] = nested_r;
  } else {
    x.values[p_Ps] = 1.0;
    if (free[p_Kf]) x.values[p_Kf] = default_start[p_Kf];
  }
  // Parameters the nested model does not have keep their held values.
  for (int k = 0; k < max_parameters; ++k) {
    if (!free[k]) x.values[k] = held.values[k];
  }
  *start = x;
  return true;
}

JointResult fit_joint(const PairProblem& problem, PairModelKind model, const bool* free,
                      const ModelPoint& held, const FitRequest& request, long* evaluations) {
  std::unique_ptr<PairEvaluator> evaluator = evaluator_for(problem, model);
  ModelPoint base = held;
  for (int k = 0; k < max_parameters; ++k) {
    if (parameter_in_model(model, problem.gamma_categories, k) && free[k]) {
      base.values[k] = default_start[k];
    }
  }
  std::vector<Candidate> starts;
  ModelPoint nested;
  const bool have_nested =
      nested_start(problem, model, free, held, request, &nested, evaluations);
  if (have_nested && model == PairModelKind::tkf92hg) {
    // The two classes' landscape has several optima: starts around the
    // TKF92 optimum with the classes split in a few ways instead of the
    // mu grid.
    starts = class_split_starts(*evaluator, nested, free, request.control.starts + 2);
  } else {
    starts = grid_starts(*evaluator, base, free, request);
  }
  if (have_nested) starts.push_back({nested, evaluator->negloglik(nested)});
  Search search{*evaluator, held, free_indices(model, problem.gamma_categories, free)};
  BoxProblem box = search.problem(request.between_iterations);
  BoxOptions options;
  options.max_iterations = request.control.max_iterations;
  options.gradient_tolerance = request.control.tolerance;
  // A few iterations from every start, then the best one to the end.
  JointResult best;
  BoxOptions trial = options;
  trial.max_iterations = std::min(trial_iterations, options.max_iterations);
  for (const Candidate& start : starts) {
    if (!std::isfinite(start.value)) continue;
    const BoxOutcome run = minimise_in_box(box, search.search_point(start.point), trial);
    best.iterations += run.iterations;
    if (std::isfinite(run.value) && (!best.found || run.value < best.value)) {
      best.found = true;
      best.value = run.value;
      best.box = run;
    }
  }
  if (best.found && best.box.status == BoxStatus::iteration_limit &&
      options.max_iterations > trial.max_iterations) {
    BoxOptions rest = options;
    rest.max_iterations = options.max_iterations - best.box.iterations;
    const BoxOutcome run = minimise_in_box(box, best.box.z, rest);
    best.iterations += run.iterations;
    if (std::isfinite(run.value) && run.value <= best.value) {
      best.value = run.value;
      best.box = run;
    }
  }
  if (best.found) best.point = search.at(best.box.z.data());
  *evaluations += evaluator->evaluations();
  return best;
}

// The TKF92HG fit with class 1 empty (Ps = 0) is the TKF92 limit with all
// fragments at Kf d; it is reported in the canonical form Ps = 1 at that
// distance, when it lies in the range.
void canonical_fragment_limit(ModelPoint* x) {
  double* v = x->values;
  if (v[p_Ps] > 0) return;
  const double d = v[p_distance] * v[p_Kf];
  const double mu = v[p_mu] / v[p_Kf];
  if (d > parameter_upper[p_distance] || mu < parameter_lower[p_mu]) return;
  v[p_distance] = d;
  v[p_mu] = mu;
  v[p_Ps] = 1.0;
}

// Fills the outcome's gradient, bounds and Hessian at its estimate, and
// returns whether the curvature over the differentiated parameters is
// positive definite.
bool describe_end_point(PairEvaluator& evaluator, PairModelKind model, const bool* free,
                        FitOutcome* out) {
  const int categories = evaluator.gamma_categories();
  const auto used = [&](int k) { return parameter_in_model(model, categories, k); };
  double g[max_parameters];
  out->negloglik = evaluator.negloglik_gradient(out->estimate, g);
  for (int k = 0; k < max_parameters; ++k) {
    const bool fitted = used(k) && free[k];
    out->gradient[k] = fitted ? g[k] : 0.0;
    out->at_lower[k] = fitted && on_bound(k, out->estimate.values[k], true);
    out->at_upper[k] = fitted && on_bound(k, out->estimate.values[k], false);
    for (int j = 0; j < max_parameters; ++j) out->hessian[k][j] = out->covariance[k][j] = nan_value;
  }
  // One class empty (Ps at 0 or 1) or both alike (Kf at 1): the TKF92
  // limit, where Ps and Kf are not identifiable.
  out->fragment_limit = model == PairModelKind::tkf92hg &&
                        (out->estimate.values[p_Ps] <= 0 || out->estimate.values[p_Ps] >= 1 ||
                         out->estimate.values[p_Kf] <= parameter_lower[p_Kf]);
  std::vector<int> differentiated;
  for (int k = 0; k < max_parameters; ++k) {
    if (!used(k) || !free[k] || out->at_lower[k] || out->at_upper[k]) continue;
    if (out->fragment_limit && (k == p_Ps || k == p_Kf)) continue;
    differentiated.push_back(k);
  }
  const std::size_t m = differentiated.size();
  std::vector<double> rows(m * max_parameters);
  for (std::size_t i = 0; i < m; ++i) {
    const int k = differentiated[i];
    const double x = out->estimate.values[k];
    const double h = hessian_step(k, x);
    ModelPoint up = out->estimate, down = out->estimate;
    up.values[k] = x + h;
    down.values[k] = x - h;
    double gu[max_parameters], gd[max_parameters];
    evaluator.negloglik_gradient(up, gu);
    evaluator.negloglik_gradient(down, gd);
    for (int j = 0; j < max_parameters; ++j) {
      rows[i * max_parameters + j] = used(j) ? (gu[j] - gd[j]) / (2 * h) : nan_value;
    }
  }
  std::vector<double> block(m * m);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < m; ++j) {
      const double hij = 0.5 * (rows[i * max_parameters + differentiated[j]] +
                                rows[j * max_parameters + differentiated[i]]);
      block[i * m + j] = hij;
      out->hessian[differentiated[i]][differentiated[j]] = hij;
    }
  }
  std::vector<double> inverse;
  if (m == 0) return true;
  if (!invert_positive_definite(block, m, &inverse)) return false;
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < m; ++j) {
      out->covariance[differentiated[i]][differentiated[j]] = inverse[i * m + j];
    }
  }
  return true;
}

bool any_at_bound(const FitOutcome& o) {
  for (int k = 0; k < max_parameters; ++k) {
    if (o.at_lower[k] || o.at_upper[k]) return true;
  }
  return false;
}

// The distance alone: Newton's method on the exact derivatives, with
// Brent's method over the same range as the fallback.
FitOutcome fit_distance(const PairProblem& problem, const FitRequest& request) {
  std::unique_ptr<PairEvaluator> evaluator = evaluator_for(problem, problem.model);
  FitOutcome out{};
  out.method = "newton";
  ModelPoint x = request.point;
  const auto derivatives = [&](double d) {
    ModelPoint y = x;
    y.values[p_distance] = d;
    DistanceDerivatives r;
    r.value = evaluator->negloglik_distance_derivatives(y, &r.first, &r.second);
    return r;
  };
  NewtonOutcome newton = newton_distance(derivatives, brent_start, parameter_lower[p_distance],
                                         parameter_upper[p_distance], request.between_iterations);
  const char* method = "Newton's method";
  if (!newton.converged) {
    // Brent's search, then the derivatives at its estimate.
    BrentOutcome brent;
    const Candidate c = brent_distance(*evaluator, x, request.between_iterations, &brent);
    newton.estimate = c.point.values[p_distance];
    newton.at = derivatives(newton.estimate);
    newton.iterations += brent.iterations;
    newton.converged = brent.converged || brent.at_end != RangeEnd::none;
    newton.at_end = brent.at_end;
    method = "Brent's method";
    out.method = "brent";
  }
  x.values[p_distance] = newton.estimate;
  out.estimate = x;
  out.negloglik = newton.at.value;
  out.iterations = newton.iterations;
  for (int k = 0; k < max_parameters; ++k) {
    out.gradient[k] = 0;
    out.at_lower[k] = out.at_upper[k] = false;
    for (int j = 0; j < max_parameters; ++j) out.hessian[k][j] = out.covariance[k][j] = nan_value;
  }
  out.gradient[p_distance] = newton.at.first;
  out.at_lower[p_distance] = newton.at_end == RangeEnd::lower;
  out.at_upper[p_distance] = newton.at_end == RangeEnd::upper;
  const double second = newton.at.second;
  if (newton.at_end == RangeEnd::none) {
    out.hessian[p_distance][p_distance] = second;
    if (second > 0) out.covariance[p_distance][p_distance] = 1 / second;
  }
  const std::string how = std::string(method) + " after " + std::to_string(newton.iterations) +
                          " iterations";
  if (newton.at_end != RangeEnd::none) {
    out.code = FitCode::converged_at_bound;
    out.reason = std::string("the likelihood is highest at the ") +
                 (newton.at_end == RangeEnd::lower ? "lower" : "upper") +
                 " end of the distance range (" + how + ")";
  } else if (!newton.converged) {
    out.code = FitCode::iteration_limit;
    out.reason = "the distance search did not converge (" + how + ")";
  } else if (!(second > 0)) {
    out.code = FitCode::not_positive_definite;
    out.reason = "the likelihood is flat in the distance at the estimate";
  } else {
    out.code = FitCode::converged;
    out.reason = "converged by " + how;
  }
  out.evaluations = evaluator->evaluations();
  return out;
}

}  // namespace

const char* fit_code_name(FitCode code) {
  switch (code) {
    case FitCode::converged:
      return "converged";
    case FitCode::converged_at_bound:
      return "converged at a bound";
    case FitCode::iteration_limit:
      return "iteration limit";
    case FitCode::no_progress:
      return "no progress";
    case FitCode::not_positive_definite:
      return "not positive definite";
    default:
      return "not finite";
  }
}

FitOutcome fit_pair_model(const PairProblem& problem, const FitRequest& request) {
  const std::vector<int> free =
      free_indices(problem.model, problem.gamma_categories, request.free);
  if (free.size() == 1 && free[0] == p_distance) return fit_distance(problem, request);

  FitOutcome out{};
  long evaluations = 0;
  const JointResult best =
      fit_joint(problem, problem.model, request.free, request.point, request, &evaluations);
  std::unique_ptr<PairEvaluator> evaluator = evaluator_for(problem, problem.model);
  if (!best.found) {
    out.estimate = request.point;
    out.negloglik = infinity;
    for (int k = 0; k < max_parameters; ++k) {
      out.gradient[k] = nan_value;
      for (int j = 0; j < max_parameters; ++j) out.hessian[k][j] = out.covariance[k][j] = nan_value;
    }
    out.code = FitCode::not_finite;
    out.reason = "the likelihood is not finite at any starting point";
    out.evaluations = evaluations;
    return out;
  }
  out.estimate = best.point;
  // An estimate on its bound is the bound exactly, not its image through
  // the search scale and back.
  for (int k = 0; k < max_parameters; ++k) {
    double& x = out.estimate.values[k];
    if (!parameter_in_model(problem.model, problem.gamma_categories, k) || !request.free[k]) {
      continue;
    }
    if (on_bound(k, x, true)) x = parameter_lower[k];
    if (on_bound(k, x, false)) x = parameter_upper[k];
  }
  if (problem.model == PairModelKind::tkf92hg) canonical_fragment_limit(&out.estimate);
  out.iterations = best.iterations;
  const bool curved = describe_end_point(*evaluator, problem.model, request.free, &out);
  const int iterations_used = best.iterations;
  switch (best.box.status) {
    case BoxStatus::converged:
      if (!curved) {
        out.code = FitCode::not_positive_definite;
        out.reason = "the gradient is small but the Hessian is not positive definite: a saddle "
                     "point or a flat likelihood";
      } else if (any_at_bound(out)) {
        out.code = FitCode::converged_at_bound;
        out.reason = "converged after " + std::to_string(iterations_used) +
                     " quasi-Newton iterations, with an estimate on the edge of its domain";
      } else {
        out.code = FitCode::converged;
        out.reason = "converged after " + std::to_string(iterations_used) +
                     " quasi-Newton iterations (projected gradient below the tolerance)";
      }
      break;
    case BoxStatus::iteration_limit:
      out.code = FitCode::iteration_limit;
      out.reason = "the iteration limit (" + std::to_string(request.control.max_iterations) +
                   ") was reached before the gradient was small";
      break;
    default:
      out.code = FitCode::no_progress;
      out.reason = "the line search found no decrease although the gradient is not small";
  }
  out.evaluations = evaluations + evaluator->evaluations();
  return out;
}

}  // namespace zelvo
