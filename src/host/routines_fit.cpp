// The R-facing routine of a single fit: one pair, the model, what to
// estimate and what to hold, run through the fit engine; the outcome comes
// back as a list (estimates, negative log-likelihood, gradient, Hessian,
// covariance, bounds, counts and the convergence code with its reason).
#include "host/boundary.h"
#include "host/convert.h"
#include "host/fit_args.h"
#include "host/progress.h"
#include "host/routines.h"

using namespace zelvo;
using namespace zelvo::host;

extern "C" SEXP zelvo_fit(SEXP seq1, SEXP seq2, SEXP model, SEXP free, SEXP values,
                          SEXP expectedLength, SEXP substModel, SEXP substModelBF,
                          SEXP control, SEXP gammaCategories, SEXP alphabet,
                          SEXP progress) {
  return run_routine([&](CallContext&) {
    check_progress_arg(progress);
    const PairModelKind kind = model_kind_arg(model);
    const int categories = gamma_categories_arg(gammaCategories);
    FitRequest request = fit_request_arg(kind, categories, free, values, control);
    const double L = scalar_arg(expectedLength, "expectedLength");
    if (!(L > 0) || !std::isfinite(L)) {
      throw bad_argument("argument 'expectedLength' must be positive and finite");
    }
    PairArgs args = pair_args_with_alphabet(seq1, seq2, substModel, substModelBF, alphabet);
    const std::unique_ptr<AmbiguitySets>& sets = args.sets;
    if (kind != PairModelKind::tkf91 && (args.len1() == 0 || args.len2() == 0)) {
      throw bad_argument("the fragment models need at least one residue in each sequence");
    }
    // Called before every likelihood evaluation: R may stop the fit there,
    // and the progress counts evaluations. The engine copies the hook into
    // each search, so the count lives here.
    double evaluations = 0;
    request.between_iterations = [progress, &evaluations] {
      check_interrupt();
      report_progress(progress, ++evaluations);
    };
    const PairProblem problem{kind, args.subst.get(), args.freqs.get(),
                              SequencePair{args.seq1.data(), args.seq2.data(), args.len1(),
                                           args.len2()},
                              L, categories, sets.get()};
    const FitOutcome outcome = fit_pair_model(problem, request);
    return fit_outcome_list(kind, categories, outcome);
  });
}
