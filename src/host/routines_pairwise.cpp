// The R-facing routine of the pairwise fits: converts a list of sequences,
// the pairs to fit and the model settings, runs the pairs on worker threads
// and returns one column per outcome field.
//
// Everything R owns is copied before the first worker starts, and nothing
// of R is touched until the last one has been joined. Meanwhile R's thread
// only waits, checking for a user interrupt (or a time limit) every 50 ms
// and handing the count of finished pairs to the progress function, if any;
// when R wants to unwind, the run object is destroyed on the way out, which
// cancels the workers at their next iteration and joins them, and the
// boundary then resumes R's unwind.
#include <cmath>
#include <string>
#include <vector>

#include "estimation/pairwise.h"
#include "host/boundary.h"
#include "host/convert.h"
#include "host/fit_args.h"
#include "host/pairwise_args.h"
#include "host/progress.h"
#include "host/routines.h"

using namespace zelvo;
using namespace zelvo::host;

namespace {

constexpr int interrupt_check_ms = 50;

// A list of equal-length columns, one per outcome field: the five
// parameters (NA where the model has none), the negative log-likelihood,
// the five standard errors, the counts, the convergence code and reason,
// the bounds, the error of a failed fit, and the gamma shape with its
// standard error (NA without rate categories).
SEXP outcome_columns(PairModelKind model, int gamma_categories,
                     const std::vector<PairOutcome>& outcomes) {
  return unwind_protect([&] {
    // Only plain values live in this frame: R may longjmp out of it.
    const R_xlen_t n = static_cast<R_xlen_t>(outcomes.size());
    const char* names[] = {"distance",    "mu",          "r",        "Ps",
                           "Kf",          "negloglik",   "se_distance",
                           "se_mu",       "se_r",        "se_Ps",    "se_Kf",
                           "iterations",  "evaluations", "code",     "reason",
                           "at_lower",    "at_upper",    "fragment_limit", "error",
                           "gamma_shape", "se_gamma_shape"};
    const int k = sizeof names / sizeof names[0];
    const int n_params = parameter_count(model);
    constexpr int model_parameters = 5;  // the columns of distance .. Kf
    const bool shape = gamma_categories > 1;
    SEXP result = Rf_protect(Rf_allocVector(VECSXP, k));
    SEXP result_names = Rf_protect(Rf_allocVector(STRSXP, k));
    for (int c = 0; c < k; ++c) SET_STRING_ELT(result_names, c, Rf_mkChar(names[c]));
    Rf_setAttrib(result, R_NamesSymbol, result_names);
    for (int c = 0; c < 11; ++c) SET_VECTOR_ELT(result, c, Rf_allocVector(REALSXP, n));
    SET_VECTOR_ELT(result, 11, Rf_allocVector(INTSXP, n));
    SET_VECTOR_ELT(result, 12, Rf_allocVector(REALSXP, n));
    SET_VECTOR_ELT(result, 13, Rf_allocVector(INTSXP, n));
    SET_VECTOR_ELT(result, 14, Rf_allocVector(STRSXP, n));
    SET_VECTOR_ELT(result, 15, Rf_allocVector(STRSXP, n));
    SET_VECTOR_ELT(result, 16, Rf_allocVector(STRSXP, n));
    SET_VECTOR_ELT(result, 17, Rf_allocVector(LGLSXP, n));
    SET_VECTOR_ELT(result, 18, Rf_allocVector(STRSXP, n));
    SET_VECTOR_ELT(result, 19, Rf_allocVector(REALSXP, n));
    SET_VECTOR_ELT(result, 20, Rf_allocVector(REALSXP, n));
    for (R_xlen_t p = 0; p < n; ++p) {
      const PairOutcome& o = outcomes[static_cast<std::size_t>(p)];
      const bool ok = o.fitted && o.error.empty();
      const FitOutcome& f = o.fit;
      // The names of the parameters on their lower (upper) bound, by commas.
      std::string lower, upper;
      for (int q = 0; q < n_params; ++q) {
        const bool usable = q < n_params && ok;
        REAL(VECTOR_ELT(result, q))[p] = usable ? f.estimate.values[q] : NA_REAL;
        const double variance = ok ? f.covariance[q][q] : NA_REAL;
        REAL(VECTOR_ELT(result, 6 + q))[p] =
            ok && variance > 0 ? std::sqrt(variance) : NA_REAL;
        if (ok && f.at_lower[q]) lower += (lower.empty() ? "" : ",") + std::string(parameter_names[q]);
        if (ok && f.at_upper[q]) upper += (upper.empty() ? "" : ",") + std::string(parameter_names[q]);
      }
      for (int q = n_params; q < model_parameters; ++q) {
        REAL(VECTOR_ELT(result, q))[p] = NA_REAL;
        REAL(VECTOR_ELT(result, 6 + q))[p] = NA_REAL;
      }
      const double shape_variance = ok && shape ? f.covariance[p_gamma_shape][p_gamma_shape] : NA_REAL;
      REAL(VECTOR_ELT(result, 19))[p] = ok && shape ? f.estimate.values[p_gamma_shape] : NA_REAL;
      REAL(VECTOR_ELT(result, 20))[p] = shape_variance > 0 ? std::sqrt(shape_variance) : NA_REAL;
      if (ok && shape && f.at_lower[p_gamma_shape]) lower += (lower.empty() ? "" : ",") + std::string("gamma_shape");
      if (ok && shape && f.at_upper[p_gamma_shape]) upper += (upper.empty() ? "" : ",") + std::string("gamma_shape");
      REAL(VECTOR_ELT(result, 5))[p] = ok ? f.negloglik : NA_REAL;
      INTEGER(VECTOR_ELT(result, 11))[p] = ok ? f.iterations : NA_INTEGER;
      REAL(VECTOR_ELT(result, 12))[p] = ok ? static_cast<double>(f.evaluations) : NA_REAL;
      INTEGER(VECTOR_ELT(result, 13))[p] = ok ? static_cast<int>(f.code) : NA_INTEGER;
      SET_STRING_ELT(VECTOR_ELT(result, 14), p,
                     ok ? Rf_mkCharCE(f.reason.c_str(), CE_UTF8) : NA_STRING);
      SET_STRING_ELT(VECTOR_ELT(result, 15), p, Rf_mkChar(lower.c_str()));
      SET_STRING_ELT(VECTOR_ELT(result, 16), p, Rf_mkChar(upper.c_str()));
      LOGICAL(VECTOR_ELT(result, 17))[p] = ok && f.fragment_limit ? TRUE : FALSE;
      SET_STRING_ELT(VECTOR_ELT(result, 18), p,
                     o.error.empty() ? NA_STRING : Rf_mkCharCE(o.error.c_str(), CE_UTF8));
    }
    Rf_unprotect(2);
    return result;
  });
}

}  // namespace

extern "C" SEXP zelvo_pairwise_fits(SEXP sequences, SEXP first, SEXP second, SEXP model,
                                    SEXP free, SEXP values, SEXP expectedLength,
                                    SEXP substModel, SEXP substModelBF, SEXP control,
                                    SEXP alphabet, SEXP threads, SEXP gammaCategories,
                                    SEXP progress) {
  return run_routine([&](CallContext&) {
    check_progress_arg(progress);
    PairwiseSettings settings;
    settings.model = model_kind_arg(model);
    settings.gamma_categories = gamma_categories_arg(gammaCategories);
    settings.request =
        fit_request_arg(settings.model, settings.gamma_categories, free, values, control);
    settings.expected_length = positive_arg(expectedLength, "expectedLength");
    matrix_ptr subst = substitution_matrix_arg(substModel, "substModel");
    vector_ptr freqs = frequencies_arg(substModelBF, subst->size1, "substModelBF");
    settings.substModel = subst.get();
    settings.substModelBF = freqs.get();
    const std::unique_ptr<AmbiguitySets> sets = ambiguity_arg(alphabet, subst->size1);
    settings.ambiguity = sets.get();
    const std::vector<std::vector<int>> codes = sequences_arg(sequences, subst->size1, sets.get());
    std::vector<SequenceCodes> views;
    views.reserve(codes.size());
    for (const std::vector<int>& c : codes) {
      views.push_back(SequenceCodes{c.data(), static_cast<int>(c.size())});
    }
    std::vector<PairJob> jobs = jobs_arg(first, second, codes.size());
    const int n_threads = threads_arg(threads);

    PairwiseRun run(settings, std::move(views), std::move(jobs), n_threads);
    while (!run.wait_for(interrupt_check_ms)) {
      check_interrupt();
      report_progress(progress, static_cast<double>(run.finished_pairs()));
    }
    run.cancel();  // all have finished: this only joins them
    // A run shorter than one wait was never checked: a time limit passed
    // during it is seen here, not lost among the R code between chunks.
    check_interrupt();
    return outcome_columns(settings.model, settings.gamma_categories, run.outcomes());
  });
}
