// TKF92HG objectives and estimators. Every objective evaluation raises the
// one-unit matrix twice, to the candidate distance t for class 1 and to
// Kf t for class 2, and runs the TKF92HG recursion. The 5-D objective
// answers +infinity outside the model's domain (a coordinate that is not a
// positive finite number, r at or above 1, or a class share Ps above 1),
// which keeps the unbounded simplex inside it.
#include "legacy/tkf92hg.h"

#include "legacy/cached_runs.h"

#include "estimation/objective.h"
#include "legacy/params.h"
#include "exports.h"
#include "matrix/pam.h"
#include "numeric/logspace.h"

namespace {

double tkf92hg_at(const TKF92HGParams5D& p, double distance, double mu, double r, double Ps,
                  double Kf) {
  return zelvo::objective_value([&] {
    const size_t n1 = p.substModel->size1;
    const size_t n2 = p.substModel->size2;
    zelvo::matrix_ptr class1 = zelvo::make_matrix(n1, n2);
    zelvo::matrix_ptr class2 = zelvo::make_matrix(n1, n2);
    PAMn(p.substModel, distance, class1.get());
    PAMn(p.substModel, distance * Kf, class2.get());
    return TKF92HGLikelihoodFunction(p.seq1, p.seq2, p.expectedLength, mu, r, Ps, Kf, distance,
                                     class1.get(), class2.get(), p.substModelBF, p.len1, p.len2);
  });
}

}  // namespace

extern "C" double TKF92HGLikelihoodFunction1D(double distance, void* params) {
  const auto* p = static_cast<const TKF92HGParams1D*>(params);
  const TKF92HGParams5D q{p->expectedLength, p->substModel, p->substModelBF, p->seq1,
                          p->seq2,           p->len1,       p->len2};
  return tkf92hg_at(q, distance, p->mu, p->r, p->Ps, p->Kf);
}

extern "C" double TKF92HGLikelihoodFunction5D(const gsl_vector* x, void* params) {
  if (zelvo::outside_tkf92hg_domain(x)) return zelvo::pos_inf;
  return tkf92hg_at(*static_cast<const TKF92HGParams5D*>(params), gsl_vector_get(x, 0),
                    gsl_vector_get(x, 1), gsl_vector_get(x, 2), gsl_vector_get(x, 3),
                    gsl_vector_get(x, 4));
}

namespace zelvo {

// The estimators iterate over the cached objectives (cached_objectives.h).

BrentOutcome tkf92hg_estimate_distance(const PairData& pair, double mu, double r, double Ps,
                                       double Kf, double expected_length,
                                       const DriverOptions& options,
                                       const EvaluationSettings& settings) {
  return run_cached_brent<Tkf92hgBlock1D>(
      TKF92HGParams1D{expected_length, mu, r, Ps, Kf, pair.substModel, pair.substModelBF,
                      pair.seq1, pair.seq2, pair.len1, pair.len2},
      &tkf92hg_cached_1d, options, settings);
}

MultiminOutcome tkf92hg_estimate_simplex(const PairData& pair, double expected_length,
                                         const DriverOptions& options,
                                         const EvaluationSettings& settings) {
  return run_cached_simplex(
      pair, expected_length,
      SimplexSlots{{&tkf92hg_cached_5d, 5, nullptr},
                   {100, 0.049787068367863944, 0.5, 0.5, 1.2},
                   {1, 0.01, 0.1, 0.1, 0.1},
                   "converged to minimu at distance  mu  r  ps, kf neg-log-likelihood  size\n",
                   "%5d %10.3e %10.3e %10.3e %10.3e %10.3e f() = %7.3f size = %.5f\n"},
      options, settings);
}

}  // namespace zelvo
