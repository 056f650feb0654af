// Indel parameters shared by a family of sequences. A distance matrix wants
// one indel model for the whole set and a distance per pair; nobody knows
// the indel rates beforehand, so they are estimated from the set itself.
//
// The pairs of a family are not independent (every sequence is in many of
// them), so their summed log-likelihood is a composite likelihood, not a
// likelihood. Its maximum over the shared parameters theta (mu, and r, Ps,
// Kf where the model has them, and the gamma shape of the rates among sites
// when there are rate categories), with each pair's distance free, is still a
// consistent estimate. With f_p(d, theta) the negative log-likelihood of
// pair p, the profile composite is
//
//   C(theta) = sum_p min_d f_p(d, theta) = sum_p f_p(d_p(theta), theta),
//
// and, by the envelope theorem (df_p/dd = 0 at d_p, or d_p on an end of the
// range where it stays), its gradient is the sum of the pairs' partial
// gradients in theta at their own optimal distances:
//
//   dC/dtheta = sum_p (df_p/dtheta)(d_p(theta), theta).
//
// So one pass over the pairs, each pair's distance by the fit engine's
// Newton search and its partial gradient from the evaluator's exact
// gradient, gives C and its gradient; the fit engine's box quasi-Newton
// minimiser then searches theta in its usual scales and domain.
//
// The curvature of C overstates the information, since pairs that share a
// sequence are dependent. The covariance of the estimate is therefore the
// leave-one-sequence-out jackknife: each deleted estimate is one Newton step
// from the full one, with the Hessian of the pairs left (the pairs' own
// profile Hessians, from central differences of their exact scores s_p),
// and the spread of those steps, (n - 1) / n times their sum of squares
// over the n sequences, is the covariance. It takes the sequences as
// exchangeable units: what one sequence's lineage contributes is what the
// deletion measures. The ancestry that all of them share (the family's
// common ancestors) is one draw in a family and no resampling of its
// sequences can measure it, so that part of the variance is left out.
//
// The pairs of a pass run on worker threads, as the pairwise fits do; the
// caller's thread only waits and polls (for an interrupt), and no worker
// outlives a pass on any path.
#pragma once

#include <gsl/gsl_matrix.h>
#include <gsl/gsl_vector.h>

#include <functional>
#include <string>
#include <vector>

#include "estimation/fit_engine.h"
#include "estimation/pairwise.h"

namespace zelvo {

struct SharedFitSettings {
  PairModelKind model = PairModelKind::tkf91;
  // free[k] for k > 0: theta_k is shared and estimated; otherwise it is
  // held at point.values[k]. The distance is always each pair's own.
  FitRequest request;
  double expected_length = 0;
  // Rate categories among sites (1: none). With more, the gamma shape is a
  // parameter of every pair like the indel ones: shared and estimated when
  // free[p_gamma_shape], held otherwise.
  int gamma_categories = 1;
  const gsl_matrix* substModel = nullptr;  // one PAM unit
  const gsl_vector* substModelBF = nullptr;
  const AmbiguitySets* ambiguity = nullptr;  // codes past the residues stand for sets
};

// One pass over the pairs at theta.
struct CompositePass {
  double value = 0;                       // C(theta)
  double gradient[max_parameters] = {};   // dC/dtheta; 0 for the distance and held entries
  std::vector<double> distances;          // d_p(theta)
  std::vector<double> negloglik;          // f_p(d_p, theta)
  // The pairs' profile scores, max_parameters per pair (when asked for).
  std::vector<double> scores;
};

struct SharedFitOutcome {
  ModelPoint estimate;  // the shared parameters; the distance entry is unused
  CompositePass at_estimate;
  // Hessian of C and the jackknife covariance of the estimates, natural
  // scale; NaN where a parameter is held, on a bound or not identifiable.
  double hessian[max_parameters][max_parameters];
  double covariance[max_parameters][max_parameters];
  bool at_lower[max_parameters];
  bool at_upper[max_parameters];
  int iterations = 0;
  long passes = 0;  // passes over the pairs
  FitCode code = FitCode::converged;
  std::string reason;
};

// Pairs that differ from the sequences they index: the pair list is fixed
// for a whole fit.
struct SharedPairs {
  std::vector<SequenceCodes> sequences;
  std::vector<PairJob> jobs;
};

// C(theta) (and its gradient and the per-pair scores when `with_gradient`)
// on `threads` threads. `poll` runs on the calling thread every few
// milliseconds and may throw to stop the pass. A pair whose distance fit
// fails makes the pass throw, naming the pair. With `warm_distances` (one
// per pair, from a pass at a nearby theta) each pair's distance search
// starts there, and they are replaced by this pass's distances; an empty
// vector is filled.
CompositePass composite_pass(const SharedFitSettings& settings, const SharedPairs& pairs,
                             const ModelPoint& theta, bool with_gradient, int threads,
                             const std::function<void()>& poll,
                             std::vector<double>* warm_distances = nullptr);

// The composite gradient at theta and, with `with_hessian`, the Hessian of
// C over `differentiated` (the shared parameters inside their domain, in
// index order; m * m, row-major), summed from the pairs' profile Hessians:
// what one Newton step from theta needs. The parametric bootstrap of the
// shared estimate takes that step on each family simulated at the estimate
// (1 + 2 m passes).
struct SharedScore {
  CompositePass pass;
  std::vector<int> differentiated;
  std::vector<double> hessian;
};

SharedScore shared_score(const SharedFitSettings& settings, const SharedPairs& pairs,
                         const ModelPoint& theta, bool with_hessian, int threads,
                         const std::function<void()>& poll,
                         std::vector<double> start_distances = {});

SharedFitOutcome fit_shared_model(const SharedFitSettings& settings, const SharedPairs& pairs,
                                  int threads, const std::function<void()>& poll);

}  // namespace zelvo
