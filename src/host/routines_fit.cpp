// The R-facing routine of a single fit: one pair, the model, what to
// estimate and what to hold, run through the fit engine; the outcome comes
// back as a list (estimates, negative log-likelihood, gradient, Hessian,
// covariance, bounds, counts and the convergence code with its reason).
// zelvo_fit_from is the started fit of a likelihood profile: one local
// search from a given point, one parameter (or the TKF92HG mean distance)
// held at a value.
#include <chrono>

#include "host/boundary.h"
#include "host/convert.h"
#include "host/fit_args.h"
#include "host/pairwise_args.h"
#include "host/progress.h"
#include "host/routines.h"

using namespace zelvo;
using namespace zelvo::host;

namespace {

// The least time between two reports of a fit's progress to R.
constexpr std::chrono::milliseconds progress_interval{100};

// One fit of a pair as the R side asks for it; `start` and `held_mean`
// (NULL for none) make it a started fit, a point of a likelihood profile.
SEXP run_fit(SEXP seq1, SEXP seq2, SEXP model, SEXP free, SEXP values, SEXP expectedLength,
             SEXP substModel, SEXP substModelBF, SEXP control, SEXP gammaCategories,
             SEXP alphabet, SEXP progress, SEXP start, SEXP heldMean, SEXP threads) {
  return run_routine([&](CallContext&) {
    check_progress_arg(progress);
    const PairModelKind kind = model_kind_arg(model);
    const int categories = gamma_categories_arg(gammaCategories);
    FitRequest request = fit_request_arg(kind, categories, free, values, control);
    // A started fit has no batches to share out: NULL there.
    if (threads != R_NilValue) request.threads = threads_arg(threads);
    const double L = scalar_arg(expectedLength, "expectedLength");
    if (!(L > 0) || !std::isfinite(L)) {
      throw bad_argument("argument 'expectedLength' must be positive and finite");
    }
    ModelPoint start_point;
    if (start != R_NilValue) {
      if (TYPEOF(start) != REALSXP || Rf_xlength(start) != max_parameters) {
        throw bad_argument("argument 'start' must be a double vector of 6 values");
      }
      for (int k = 0; k < max_parameters; ++k) {
        const double v = REAL_ELT(start, k);
        if (parameter_in_model(kind, categories, k) && request.free[k] && !std::isfinite(v)) {
          throw bad_argument(std::string("the start of '") + parameter_names[k] +
                             "' is not finite");
        }
        start_point.values[k] = request.free[k] ? v : request.point.values[k];
      }
      request.start = &start_point;
    }
    if (heldMean != R_NilValue) {
      const double m = scalar_arg(heldMean, "heldMean");
      if (kind != PairModelKind::tkf92hg || request.free[p_distance] || !request.start ||
          !(m > 0) || !std::isfinite(m)) {
        throw bad_argument(
            "argument 'heldMean' needs a started TKF92HG fit with the distance not free and a "
            "positive mean distance");
      }
      request.held_mean_distance = m;
    }
    PairArgs args = pair_args_with_alphabet(seq1, seq2, substModel, substModelBF, alphabet);
    const std::unique_ptr<AmbiguitySets>& sets = args.sets;
    if (kind != PairModelKind::tkf91 && (args.len1() == 0 || args.len2() == 0)) {
      throw bad_argument("the fragment models need at least one residue in each sequence");
    }
    // Called before every likelihood evaluation: R may stop the fit there,
    // and the progress counts evaluations. The engine copies the hook into
    // each search, so the count and the time of the last report live here.
    // A call of the R progress function costs some microseconds, as much
    // as a twentieth of an evaluation of a 300-residue pair, and a bar
    // shows nothing before a quarter of a second: the count goes to R at
    // the first evaluation and then at most every progress_interval.
    double evaluations = 0;
    using clock = std::chrono::steady_clock;
    clock::time_point next_report = clock::now();
    request.between_iterations = [progress, &evaluations, &next_report] {
      check_interrupt();
      ++evaluations;
      if (progress == R_NilValue) return;
      const clock::time_point now = clock::now();
      if (now < next_report) return;
      next_report = now + progress_interval;
      report_progress(progress, evaluations);
    };
    // Between the rows of a long pass only the interrupt: the count is of
    // evaluations.
    request.between_rows = [] { check_interrupt(); };
    const PairProblem problem{kind, args.subst.get(), args.freqs.get(),
                              SequencePair{args.seq1.data(), args.seq2.data(), args.len1(),
                                           args.len2()},
                              L, categories, sets.get()};
    const FitOutcome outcome = fit_pair_model(problem, request);
    return fit_outcome_list(kind, categories, outcome);
  });
}

}  // namespace

extern "C" SEXP zelvo_fit(SEXP seq1, SEXP seq2, SEXP model, SEXP free, SEXP values,
                          SEXP expectedLength, SEXP substModel, SEXP substModelBF,
                          SEXP control, SEXP gammaCategories, SEXP alphabet,
                          SEXP progress, SEXP threads) {
  return run_fit(seq1, seq2, model, free, values, expectedLength, substModel, substModelBF,
                 control, gammaCategories, alphabet, progress, R_NilValue, R_NilValue, threads);
}

extern "C" SEXP zelvo_fit_from(SEXP seq1, SEXP seq2, SEXP model, SEXP free, SEXP values,
                               SEXP expectedLength, SEXP substModel, SEXP substModelBF,
                               SEXP control, SEXP gammaCategories, SEXP alphabet, SEXP start,
                               SEXP heldMean) {
  return run_fit(seq1, seq2, model, free, values, expectedLength, substModel, substModelBF,
                 control, gammaCategories, alphabet, R_NilValue, start, heldMean, R_NilValue);
}

