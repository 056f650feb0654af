// The R faces of the frozen TKF92 estimators of src/legacy/ (see its
// README): their results and console rows are fixed.
#include "exports.h"
#include "host/estimation_support.h"
#include "host/routines.h"
#include "legacy/tkf92.h"
#include "matrix/pam.h"

using namespace zelvo;
using namespace zelvo::host;

// Scores the pair once at the given distance, mu and r, with no search, and echoes those three
// beside the value.
extern "C" SEXP TKF92LikelihoodFunctionWrapper(SEXP seq1, SEXP seq2, SEXP distance, SEXP mu, SEXP r,
                                               SEXP expectedLength, SEXP substModel,
                                               SEXP substModelBF) {
  return run_routine([&](CallContext&) {
    const double L = scalar_arg(expectedLength, "expectedLength");
    const double m = scalar_arg(mu, "mu");
    const double q = scalar_arg(r, "r");
    const double t = scalar_arg(distance, "distance");
    PairArgs a = pair_args(seq1, seq2, substModel, substModelBF);
    matrix_ptr powered = make_matrix(a.subst->size1, a.subst->size2);
    // The kernel takes the matrix already raised to the distance, so substModel has to be the
    // one-unit matrix: at distance 100 it is the 100th power that is scored. The power goes into
    // its own matrix, which leaves the converted argument as it was for a.freqs and the lengths to
    // be read with.
    pam_power_or_throw(a.subst.get(), t, powered.get());
    const double nll = TKF92LikelihoodFunction(a.seq1.data(), a.seq2.data(), L, m, q, t,
                                               powered.get(), a.freqs.get(), a.len1(), a.len2());
    // Has to run before the result is built, or a value computed after a recorded GSL error would
    // reach R as an ordinary number.
    throw_if_gsl_error();
    return named_result({{"PAM", t}, {"Mu", m}, {"r", q}, {"negLogLikelihood", nll}});
  });
}

// Searches over the distance alone; mu and r stay at the caller's values and are returned
// unchanged.
extern "C" SEXP TKF92LikelihoodFunction1DMain(SEXP seq1, SEXP seq2, SEXP mu, SEXP r,
                                              SEXP expectedLength, SEXP substModel,
                                              SEXP substModelBF) {
  return run_routine([&](CallContext& context) {
    const double m = scalar_arg(mu, "mu");
    const double q = scalar_arg(r, "r");
    const double L = scalar_arg(expectedLength, "expectedLength");
    PairArgs a = pair_args(seq1, seq2, substModel, substModelBF);
    const BrentOutcome out = tkf92_estimate_distance(pair_data(a), m, q, L, interactive_options());
    note_range_end(out, context);
    return named_result(
        {{"PAM", out.estimate}, {"Mu", m}, {"r", q}, {"negLogLikelihood", out.value}});
  });
}

extern "C" SEXP TKF92LikelihoodFunction3DMainNM(SEXP seq1, SEXP seq2, SEXP expectedLength,
                                                SEXP substModel, SEXP substModelBF) {
  return run_routine([&](CallContext&) {
    const double L = scalar_arg(expectedLength, "expectedLength");
    PairArgs a = pair_args(seq1, seq2, substModel, substModelBF);
    const MultiminOutcome out = tkf92_estimate_simplex(pair_data(a), L, interactive_options());
    // The names follow the coordinate order that tkf92_cached_3d reads: 0 is the distance, 1 is
    // mu, 2 is r. A change of order there must be made here too.
    return named_result(
        {{"PAM", out.x[0]}, {"Mu", out.x[1]}, {"r", out.x[2]}, {"negLogLikelihood", out.value}});
  });
}
