// TKF92 objectives and estimators. Every objective evaluation raises the
// one-unit matrix to the candidate distance and runs the TKF92 recursion.
// The simplex has no bounds of its own: the 3-D objective keeps it inside
// the model's domain (positive finite distance and mu, 0 < r < 1) by
// answering +infinity outside it, where the recursion would give NaN.
#include "legacy/tkf92.h"

#include "legacy/cached_runs.h"

#include "estimation/objective.h"
#include "legacy/params.h"
#include "exports.h"
#include "matrix/pam.h"
#include "numeric/logspace.h"

namespace {

double tkf92_at(const TKF92Params3D& p, double distance, double mu, double r) {
  return zelvo::objective_value([&] {
    zelvo::matrix_ptr powered = zelvo::make_matrix(p.substModel->size1, p.substModel->size2);
    PAMn(p.substModel, distance, powered.get());
    return TKF92LikelihoodFunction(p.seq1, p.seq2, p.expectedLength, mu, r, distance, powered.get(),
                                   p.substModelBF, p.len1, p.len2);
  });
}

}  // namespace

extern "C" double TKF92LikelihoodFunction1D(double distance, void* params) {
  const auto* p = static_cast<const TKF92Params1D*>(params);
  const TKF92Params3D q{p->expectedLength, p->substModel, p->substModelBF, p->seq1,
                        p->seq2,           p->len1,       p->len2};
  return tkf92_at(q, distance, p->mu, p->r);
}

extern "C" double TKF92LikelihoodFunction3D(const gsl_vector* x, void* params) {
  if (zelvo::outside_tkf92_domain(x)) return zelvo::pos_inf;
  return tkf92_at(*static_cast<const TKF92Params3D*>(params), gsl_vector_get(x, 0),
                  gsl_vector_get(x, 1), gsl_vector_get(x, 2));
}

namespace zelvo {

// The estimators iterate over the cached objectives (cached_objectives.h).

BrentOutcome tkf92_estimate_distance(const PairData& pair, double mu, double r,
                                     double expected_length, const DriverOptions& options,
                                     const EvaluationSettings& settings) {
  return run_cached_brent<Tkf92Block1D>(
      TKF92Params1D{expected_length, mu, r, pair.substModel, pair.substModelBF, pair.seq1,
                    pair.seq2, pair.len1, pair.len2},
      &tkf92_cached_1d, options, settings);
}

MultiminOutcome tkf92_estimate_simplex(const PairData& pair, double expected_length,
                                       const DriverOptions& options,
                                       const EvaluationSettings& settings) {
  return run_cached_simplex(
      pair, expected_length,
      SimplexSlots{{&tkf92_cached_3d, 3, nullptr},
                   {100, 0.049787068367863944, 0.5},
                   {1, 0.01, 0.1},
                   "converged to minimu at distance  mu  r  neg-log-likelihood  size\n",
                   "%5d %10.3e %10.3e %10.3e f() = %7.3f size = %.5f\n"},
      options, settings);
}

}  // namespace zelvo
