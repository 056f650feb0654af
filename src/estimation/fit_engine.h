// The fit engine: maximum-likelihood estimates of any subset of a pair
// model's parameters (distance, mu, r, Ps, Kf) with the rest held, for one
// pair. Every route that fits a pair (tkf_fit, the distance matrices on
// threads or on BiocParallel workers) runs this, so one pair gets one
// answer.
//
// The distance alone is found by Brent's method over the distance range.
// Joint fits run the box quasi-Newton minimiser on exact gradients, in a
// scale without curvature at the edges: the logarithm of the distance, mu
// and Kf, the logit of r, and Ps as it is (its ends 0 and 1 are the TKF92
// limits, which the model reaches exactly). It starts from a few points:
// the best Brent distances over a small grid of mu, and, for the fragment
// models, the optimum of the model nested in it (TKF91 is TKF92 at r -> 0,
// TKF92 is TKF92HG at Ps = 1), so that a richer model never fits worse than
// the one inside it. The best end point is then held against probes of
// the domain that a local search from inside may not reach (its edges and
// a coarse grid, estimation/domain_probes.h), and the search goes on from
// the best probes that are better; the estimate is the best end point.
// A TKF92HG end point in the TKF92 limit is also held against fits with
// the classes held at a few interior splits (a flat landscape lets every
// start slide into the limit), reported as found from the domain's edge.
//
// The likelihood at the model's saturated edge (the distance at the upper
// end of its range, the indel parameters at their best there: the two
// sequences as unrelated as the model makes them) is computed beside the
// fit, so that a fit hardly more likely than that can say the pair looks
// unrelated under the model.
//
// TKF92HG is symmetric under relabelling its classes:
// nll(d, mu, r, Ps, Kf) = nll(Kf d, mu / Kf, r, 1 - Ps, 1 / Kf). The engine
// fits the canonical labelling, Kf >= 1 (class 2 is the faster).
//
// With rate categories among sites the shape of their gamma distribution
// can be held or estimated with the rest, in log scale.
#pragma once

#include <functional>
#include <limits>
#include <string>

#include "models/pair_evaluator.h"

namespace zelvo {

// The domain the estimates stay in, per parameter (distance, mu, r, Ps, Kf,
// gamma shape). A shape of 0.05 puts almost every substitution in one of
// four categories; at 200 the four rates are within 9% of 1 and the
// likelihood is that of no rate variation to a few parts in 1e4 (globins at
// 100 PAM: 3e-4 of it).
constexpr double parameter_lower[max_parameters] = {0.0494497, 1e-10, 1e-8, 0.0, 1.0, 0.05};
constexpr double parameter_upper[max_parameters] = {2000.0, 10.0, 0.9999, 1.0, 1e6, 200.0};

struct FitControl {
  int max_iterations = 200;  // per start
  int starts = 3;            // grid starts kept (nested starts come on top)
  double tolerance = 1e-5;   // projected gradient in the search scale
};

struct FitRequest {
  bool free[max_parameters] = {true, false, false, false, false, false};
  ModelPoint point;  // values of the held parameters; free entries are ignored
  FitControl control;
  std::function<void()> between_iterations;  // may throw to stop the fit
  // The check between the rows of a long pass (an interrupt, a time limit),
  // which may throw too; empty: between_iterations is called there as well.
  std::function<void()> between_rows;
  // A started fit (the points of a likelihood profile): one local search
  // from `start` (its free entries), no grid and no nested starts, and no
  // curvature at the end. With a finite `held_mean_distance` (TKF92HG, the
  // distance not free) the class-averaged distance d (Ps + (1 - Ps) Kf) is
  // held instead of d: d follows from Ps and Kf.
  const ModelPoint* start = nullptr;
  double held_mean_distance = std::numeric_limits<double>::quiet_NaN();
  // Threads for the batches of a joint fit (its grid, probes and curvature):
  // the estimate is the same with any number.
  int threads = 1;
};

enum class FitCode {
  converged = 0,          // small gradient, positive-definite curvature
  converged_at_bound = 1, // as above, with some estimate on its bound, pressed there
  iteration_limit = 2,
  no_progress = 3,        // the line search found no decrease, the gradient is not small
  not_positive_definite = 4,  // stationary, but not a maximum that the curvature confirms
  not_finite = 5,         // the likelihood is not finite at any start
};

// Where the search that gave the estimate started: the local search from
// the usual starts, or a probe of the domain that beat its end point.
enum class SearchOrigin { local_search = 0, domain_edge = 1, coarse_grid = 2 };

struct FitOutcome {
  ModelPoint estimate;
  double negloglik;
  double gradient[max_parameters];  // natural scale; 0 for held parameters
  // Second derivatives of the negative log-likelihood in the natural
  // scale, over all parameters; NaN where a parameter is held or was not
  // differentiated (on its bound, or not identifiable).
  double hessian[max_parameters][max_parameters];
  // Its inverse over the differentiated parameters when that block is
  // positive definite (the asymptotic covariance of the estimates), NaN
  // elsewhere and otherwise.
  double covariance[max_parameters][max_parameters];
  bool at_lower[max_parameters];
  bool at_upper[max_parameters];
  int iterations;  // summed over the starts
  long evaluations;
  FitCode code;
  std::string reason;
  // TKF92HG with Ps at 0 or 1 (one class empty) or Kf at 1 (both classes
  // alike): the fit is the TKF92 limit, and Ps and Kf are not identifiable.
  bool fragment_limit;
  SearchOrigin origin;
  int probes;         // probes of the domain evaluated (for this model; nested fits probe too)
  double probe_gain;  // how much lower the estimate is than the local search's end
  // The negative log-likelihood at the saturated edge: the distance at the
  // upper end, the free mu and r at their best there; NaN for fits of the
  // distance alone.
  double unrelated_negloglik;
  // The minimiser whose estimate this is: "newton" (the distance alone),
  // "brent" (the distance alone, when Newton's method did not converge) or
  // "bfgs" (a joint fit).
  const char* method = "bfgs";
};

// What the engine needs to build evaluators of the pair, for the model
// asked and for the models nested in it.
struct PairProblem {
  PairModelKind model;
  const gsl_matrix* one_unit;
  const gsl_vector* frequencies;
  SequencePair pair;
  double expected_length;
  // Rate categories among sites (1: none). With more, the gamma shape is a
  // sixth parameter, held at point.values[p_gamma_shape] or estimated in
  // log scale like the rates.
  int gamma_categories = 1;
  const AmbiguitySets* ambiguity = nullptr;  // codes past the residues stand for sets
};

// Whether parameter k belongs to the model (with its rate categories).
constexpr bool parameter_in_model(PairModelKind model, int gamma_categories, int k) {
  return k < parameter_count(model) || (k == p_gamma_shape && gamma_categories > 1);
}

// Throws zelvo::gsl_failure when the substitution model cannot be powered,
// and whatever between_iterations throws.
FitOutcome fit_pair_model(const PairProblem& problem, const FitRequest& request);
// The same with the evaluator of problem.model built by the caller, which
// may go on using it after the fit (the outcome's evaluations then count
// whatever the evaluator did before too).
FitOutcome fit_pair_model(const PairProblem& problem, const FitRequest& request,
                          PairEvaluator& evaluator);

const char* fit_code_name(FitCode code);
const char* search_origin_name(SearchOrigin origin);

}  // namespace zelvo
