// TKF91 objectives and estimators. Every evaluation of an exported
// objective raises the one-unit matrix to the candidate distance and runs
// the TKF91 recursion; the estimators get the same values from a cache.
//
// The BFGS estimator's gradient is the exact one, carried through the
// recursion by the pair evaluator (models/pair_evaluator.h). A difference
// quotient cannot serve here: mu is often far below any fixed width (a
// width of 0.01 is wider than mu itself on typical pairs), so the quotient
// is one-sided, or the difference of an infinite value, and the minimiser
// stops at its start. Outside the positive quadrant the value is +infinity
// and the gradient NaN: there is no slope to give, and the line search
// rejects such a point by its value alone.
#include "legacy/tkf91.h"

#include <cmath>
#include <functional>
#include <limits>

#include "legacy/cached_objectives.h"
#include "legacy/cached_runs.h"
#include "estimation/objective.h"
#include "legacy/params.h"
#include "exports.h"
#include "matrix/pam.h"
#include "models/pair_evaluator.h"
#include "numeric/logspace.h"

namespace {

double tkf91_at(const TKF91Params2D& p, double distance, double mu) {
  return zelvo::objective_value([&] {
    zelvo::matrix_ptr powered = zelvo::make_matrix(p.substModel->size1, p.substModel->size2);
    PAMn(p.substModel, distance, powered.get());
    return TKF91LikelihoodFunction(p.seq1, p.seq2, p.expectedLength, mu, distance,
                                   powered.get(), p.substModelBF, p.len1, p.len2);
  });
}

}  // namespace

extern "C" double TKF91LikelihoodFunction1D(double distance, void* params) {
  const auto* p = static_cast<const TKF91Params1D*>(params);
  const TKF91Params2D q{p->expectedLength, p->substModel, p->substModelBF,
                        p->seq1,           p->seq2,       p->len1,
                        p->len2};
  return tkf91_at(q, distance, p->mu);
}

extern "C" double TKF91LikelihoodFunction2D(const gsl_vector* x, void* params) {
  if (zelvo::outside_positive_domain(x)) return zelvo::pos_inf;
  return tkf91_at(*static_cast<const TKF91Params2D*>(params), gsl_vector_get(x, 0),
                  gsl_vector_get(x, 1));
}

namespace {

constexpr double not_a_number = std::numeric_limits<double>::quiet_NaN();

// One gradient evaluation: the value returned, the gradient written.
using PairEvaluatorCall = std::function<double(const zelvo::ModelPoint&, double*)>;

// The exact gradient at x into g, and the value there, through an evaluator
// made for the call (the exported functions keep nothing between calls).
// Outside the domain, or when the evaluation fails (recorded as a GSL error
// for the caller, as the objectives do), the gradient is NaN.
void exact_gradient(PairEvaluatorCall call, const gsl_vector* x, gsl_vector* g) {
  double gradient[2] = {not_a_number, not_a_number};
  if (!zelvo::outside_positive_domain(x)) {
    zelvo::objective_value([&] {
      const zelvo::ModelPoint at{{gsl_vector_get(x, 0), gsl_vector_get(x, 1), 0, 0, 0}};
      const double value = call(at, gradient);
      if (!std::isfinite(value)) gradient[0] = gradient[1] = not_a_number;
      return value;
    });
  }
  gsl_vector_set(g, 0, gradient[0]);
  gsl_vector_set(g, 1, gradient[1]);
}

zelvo::PairEvaluator evaluator_for(const TKF91Params2D& p) {
  return zelvo::PairEvaluator(zelvo::PairModelKind::tkf91, p.substModel, p.substModelBF,
                              zelvo::SequencePair{p.seq1, p.seq2, p.len1, p.len2},
                              p.expectedLength);
}

// The estimator's own callbacks: one evaluator for the whole run.
double run_value(const gsl_vector* x, void* evaluator) {
  if (zelvo::outside_positive_domain(x)) return zelvo::pos_inf;
  return zelvo::objective_value([&] {
    const zelvo::ModelPoint at{{gsl_vector_get(x, 0), gsl_vector_get(x, 1), 0, 0, 0}};
    return static_cast<zelvo::PairEvaluator*>(evaluator)->negloglik(at);
  });
}

void run_gradient_only(const gsl_vector* x, void* evaluator, gsl_vector* g) {
  auto* e = static_cast<zelvo::PairEvaluator*>(evaluator);
  exact_gradient([e](const zelvo::ModelPoint& at, double* gradient) {
    return e->negloglik_gradient(at, gradient);
  }, x, g);
}

void run_value_and_gradient(const gsl_vector* x, void* evaluator, double* f, gsl_vector* g) {
  *f = run_value(x, evaluator);
  run_gradient_only(x, evaluator, g);
}

}  // namespace

extern "C" void TKF91LikelihoodFunction2D_df(const gsl_vector* x, void* params,
                                             gsl_vector* g) {
  const auto* p = static_cast<const TKF91Params2D*>(params);
  exact_gradient([p](const zelvo::ModelPoint& at, double* gradient) {
    zelvo::PairEvaluator evaluator = evaluator_for(*p);
    return evaluator.negloglik_gradient(at, gradient);
  }, x, g);
}

extern "C" void TKF91LikelihoodFunction2D_fdf(const gsl_vector* x, void* params, double* f,
                                              gsl_vector* g) {
  *f = TKF91LikelihoodFunction2D(x, params);
  TKF91LikelihoodFunction2D_df(x, params, g);
}

namespace zelvo {

// The estimators iterate over the cached objectives (cached_objectives.h),
// which give the exported objectives' values without their per-evaluation
// matrix power and allocations.

BrentOutcome tkf91_estimate_distance(const PairData& pair, double mu, double expected_length,
                                     const DriverOptions& options,
                                     const EvaluationSettings& settings) {
  return run_cached_brent<Tkf91Block1D>(
      TKF91Params1D{expected_length, mu, pair.substModel, pair.substModelBF, pair.seq1,
                    pair.seq2, pair.len1, pair.len2},
      &tkf91_cached_1d, options, settings);
}

MultiminOutcome tkf91_estimate_simplex(const PairData& pair, double expected_length,
                                       const DriverOptions& options,
                                       const EvaluationSettings& settings) {
  return run_cached_simplex(pair, expected_length,
                            SimplexSlots{{&tkf91_cached_2d, 2, nullptr},
                                         {100, 0.049787068367863944},
                                         {1, 0.01},
                                         "converged to minimu at \n",
                                         "%5d %10.3e %10.3e f() = %7.3f size = %.5f\n"},
                            options, settings);
}

MultiminOutcome tkf91_estimate_gradient(const PairData& pair, double expected_length,
                                        const DriverOptions& options,
                                        const EvaluationSettings& settings) {
  // The values of the fast kernel and the exact gradient, from one
  // evaluator (one decomposition) for the run; the reference mode of the
  // benchmarks has no gradient of its own and uses the same.
  PairEvaluator evaluator(PairModelKind::tkf91, pair.substModel, pair.substModelBF,
                          SequencePair{pair.seq1, pair.seq2, pair.len1, pair.len2},
                          expected_length);
  const MultiminOutcome out = run_gradient(
      GradientSlots{{&run_value, &run_gradient_only, &run_value_and_gradient, 2, &evaluator},
                    {100, 0.049787068367863944},
                    0.01,
                    0.1,
                    0.001,
                    200,
                    "converged to minimu at distance  mu  neg-log-likelihood\n",
                    "%5d %.5f %.5f %10.5f\n"},
      options);
  if (settings.evaluations) *settings.evaluations = evaluator.evaluations();
  return out;
}

}  // namespace zelvo
