// TKF91 objectives and estimators. Every evaluation of an exported
// objective raises the one-unit matrix to the candidate distance and runs
// the TKF91 recursion; the estimators get the same values from a cache.
//
// The gradient of the BFGS estimator is a central difference of width h_i
// (0.1 in the distance, 0.01 in mu). Close to the domain's edge (mu < 0.005
// is a perfectly valid value) the backward point would leave the domain and
// the difference would be infinite, sending the line search to NaN; there
// the coordinate's derivative is the forward difference over the same
// width, so the gradient is finite wherever the objective is.
#include "estimation/tkf91.h"

#include <cmath>

#include "estimation/cached_objectives.h"
#include "estimation/cached_runs.h"
#include "estimation/objective.h"
#include "estimation/params.h"
#include "exports.h"
#include "matrix/pam.h"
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

// The gradient of any objective of the 2-D shape, as described above.
void difference_gradient(double (*objective)(const gsl_vector*, void*), const gsl_vector* x,
                         void* params, gsl_vector* g) {
  double work_data[2] = {gsl_vector_get(x, 0), gsl_vector_get(x, 1)};
  gsl_vector_view work = gsl_vector_view_array(work_data, 2);
  for (size_t i = 0; i < 2; ++i) {
    const double h = zelvo::tkf91_gradient_widths[i];
    double* xi = gsl_vector_ptr(&work.vector, i);
    // The test uses the backward point exactly as it would be formed.
    if ((*xi + h * 0.5) - h > 0) {
      *xi += h * 0.5;
      const double forward = objective(&work.vector, params);
      *xi -= h;
      const double backward = objective(&work.vector, params);
      *xi += h * 0.5;
      gsl_vector_set(g, i, (forward - backward) / h);
    } else {
      // The backward point would leave the domain: difference forwards.
      const double here = objective(&work.vector, params);
      const double start = *xi;
      *xi += h;
      const double forward = objective(&work.vector, params);
      *xi = start;
      gsl_vector_set(g, i, (forward - here) / h);
    }
  }
}

void cached_gradient(const gsl_vector* x, void* block, gsl_vector* g) {
  difference_gradient(&zelvo::tkf91_cached_2d, x, block, g);
}

void cached_value_and_gradient(const gsl_vector* x, void* block, double* f, gsl_vector* g) {
  *f = zelvo::tkf91_cached_2d(x, block);
  cached_gradient(x, block, g);
}

}  // namespace

extern "C" void TKF91LikelihoodFunction2D_df(const gsl_vector* x, void* params,
                                             gsl_vector* g) {
  difference_gradient(&TKF91LikelihoodFunction2D, x, params, g);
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
  return run_cached_gradient(
      pair, expected_length,
      GradientSlots{{&tkf91_cached_2d, &cached_gradient, &cached_value_and_gradient, 2, nullptr},
                    {100, 0.049787068367863944},
                    0.01,
                    0.1,
                    0.001,
                    200,
                    "converged to minimu at distance  mu  neg-log-likelihood\n",
                    "%5d %.5f %.5f %10.5f\n"},
      options, settings);
}

}  // namespace zelvo
