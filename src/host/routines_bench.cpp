// An internal routine for the benchmarks in bench/, registered (so that R
// checks its argument count) but not part of the package's interface: runs
// one estimator silently, either as the library runs it (cached
// objectives, fast kernels) or as the plain loop (PAMn and the reference
// recursion at every evaluation), and reports the time of the loop and the
// number of objective evaluations.
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include "legacy/tkf91.h"
#include "legacy/tkf92.h"
#include "legacy/tkf92hg.h"
#include "host/estimation_support.h"
#include "host/routines.h"

using namespace zelvo;
using namespace zelvo::host;

namespace {

// parameters: expectedLength, mu, r, Ps, Kf (the fixed ones an estimator
// reads; the simplex and gradient estimators read expectedLength only).
struct Fit {
  double estimate;  // the distance
  double value;
};

Fit run_estimator(const std::string& name, const PairData& pair, const double* p,
                  const EvaluationSettings& settings) {
  DriverOptions silent;
  silent.print = false;
  silent.between_iterations = [] { check_interrupt(); };
  const double L = p[0], mu = p[1], r = p[2], Ps = p[3], Kf = p[4];
  if (name == "TKF91LikelihoodFunction1DMain") {
    const BrentOutcome o = tkf91_estimate_distance(pair, mu, L, silent, settings);
    return {o.estimate, o.value};
  }
  if (name == "TKF91LikelihoodFunction2DMainNM") {
    const MultiminOutcome o = tkf91_estimate_simplex(pair, L, silent, settings);
    return {o.x[0], o.value};
  }
  if (name == "TKF91LikelihoodFunction2DMain") {
    const MultiminOutcome o = tkf91_estimate_gradient(pair, L, silent, settings);
    return {o.x[0], o.value};
  }
  if (name == "TKF92LikelihoodFunction1DMain") {
    const BrentOutcome o = tkf92_estimate_distance(pair, mu, r, L, silent, settings);
    return {o.estimate, o.value};
  }
  if (name == "TKF92LikelihoodFunction3DMainNM") {
    const MultiminOutcome o = tkf92_estimate_simplex(pair, L, silent, settings);
    return {o.x[0], o.value};
  }
  if (name == "TKF92HGLikelihoodFunction1DMain") {
    const BrentOutcome o = tkf92hg_estimate_distance(pair, mu, r, Ps, Kf, L, silent, settings);
    return {o.estimate, o.value};
  }
  if (name == "TKF92HGLikelihoodFunction5DMainNM") {
    const MultiminOutcome o = tkf92hg_estimate_simplex(pair, L, silent, settings);
    return {o.x[0], o.value};
  }
  throw std::invalid_argument("unknown estimator '" + name + "'");
}

}  // namespace

extern "C" SEXP zelvo_bench_estimator(SEXP estimator, SEXP plain_loop, SEXP seq1, SEXP seq2,
                                      SEXP parameters, SEXP substModel, SEXP substModelBF) {
  return run_routine([&](CallContext&) {
    if (!Rf_isString(estimator) || Rf_xlength(estimator) != 1) {
      throw bad_argument("'estimator' must be one estimator's name");
    }
    if (TYPEOF(parameters) != REALSXP || Rf_xlength(parameters) != 5) {
      throw bad_argument("'parameters' must be c(expectedLength, mu, r, Ps, Kf)");
    }
    const std::string name = CHAR(STRING_ELT(estimator, 0));
    double p[5];
    std::memcpy(p, REAL(parameters), sizeof p);
    EvaluationSettings settings;
    settings.mode = Rf_asLogical(plain_loop) == TRUE ? EvaluationMode::reference
                                                     : EvaluationMode::fast;
    long evaluations = 0;
    settings.evaluations = &evaluations;
    PairArgs a = pair_args(seq1, seq2, substModel, substModelBF);
    const auto start = std::chrono::steady_clock::now();
    const Fit fit = run_estimator(name, pair_data(a), p, settings);
    const std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - start;
    return named_result({{"seconds", seconds.count()},
                         {"evaluations", static_cast<double>(evaluations)},
                         {"PAM", fit.estimate},
                         {"negLogLikelihood", fit.value}});
  });
}
