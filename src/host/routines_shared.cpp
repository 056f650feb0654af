// The R-facing routine of the shared indel parameters of a set: converts
// the sequences, the pairs the composite likelihood sums over and the model
// settings (as the pairwise fits take them, with the number of rate
// categories last; `free` marks the shared parameters, its distance entry
// must be TRUE: each pair's own distance),
// runs the fit on worker threads while R's thread polls for an interrupt,
// and returns a named list.
#include <cmath>
#include <string>
#include <vector>

#include "estimation/shared_fit.h"
#include "host/boundary.h"
#include "host/convert.h"
#include "host/fit_args.h"
#include "host/pairwise_args.h"
#include "host/routines.h"

using namespace zelvo;
using namespace zelvo::host;

namespace {

SEXP shared_outcome_list(PairModelKind model, int gamma_categories, const SharedFitOutcome& o) {
  return unwind_protect([&] {
    // Only plain values live in this frame: R may longjmp out of it.
    // The entries: the model's indel parameters, then the gamma shape when
    // there are rate categories.
    int index[max_parameters];
    int n = 0;
    for (int k = 1; k < max_parameters; ++k) {
      if (parameter_in_model(model, gamma_categories, k)) index[n++] = k;
    }
    SEXP names = Rf_protect(Rf_allocVector(STRSXP, n));
    for (int k = 0; k < n; ++k) SET_STRING_ELT(names, k, Rf_mkChar(parameter_names[index[k]]));
    const auto named = [&](auto value_of, SEXPTYPE type) {
      SEXP x = Rf_protect(Rf_allocVector(type, n));
      for (int k = 0; k < n; ++k) {
        if (type == REALSXP) {
          REAL(x)[k] = value_of(index[k]);
        } else {
          LOGICAL(x)[k] = value_of(index[k]) != 0 ? TRUE : FALSE;
        }
      }
      Rf_setAttrib(x, R_NamesSymbol, names);
      Rf_unprotect(1);
      return x;
    };
    const auto square = [&](const double (*m)[max_parameters]) {
      SEXP x = Rf_protect(Rf_allocMatrix(REALSXP, n, n));
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) REAL(x)[i + j * n] = m[index[i]][index[j]];
      SEXP dimnames = Rf_protect(Rf_allocVector(VECSXP, 2));
      SET_VECTOR_ELT(dimnames, 0, names);
      SET_VECTOR_ELT(dimnames, 1, names);
      Rf_setAttrib(x, R_DimNamesSymbol, dimnames);
      Rf_unprotect(2);
      return x;
    };
    const auto doubles = [](const std::vector<double>& v) {
      SEXP x = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(v.size()));
      for (std::size_t k = 0; k < v.size(); ++k) REAL(x)[k] = v[k];
      return x;
    };
    const char* fields[] = {"estimate",   "composite_negloglik", "gradient", "hessian",
                            "covariance", "at_lower",            "at_upper", "distances",
                            "pair_negloglik", "iterations",      "passes",   "code",
                            "code_name",  "reason"};
    const int k = sizeof fields / sizeof fields[0];
    SEXP out = Rf_protect(Rf_allocVector(VECSXP, k));
    SEXP out_names = Rf_protect(Rf_allocVector(STRSXP, k));
    for (int i = 0; i < k; ++i) SET_STRING_ELT(out_names, i, Rf_mkChar(fields[i]));
    Rf_setAttrib(out, R_NamesSymbol, out_names);
    SET_VECTOR_ELT(out, 0, named([&](int q) { return o.estimate.values[q]; }, REALSXP));
    SET_VECTOR_ELT(out, 1, Rf_ScalarReal(o.at_estimate.value));
    SET_VECTOR_ELT(out, 2, named([&](int q) { return o.at_estimate.gradient[q]; }, REALSXP));
    SET_VECTOR_ELT(out, 3, square(o.hessian));
    SET_VECTOR_ELT(out, 4, square(o.covariance));
    SET_VECTOR_ELT(out, 5, named([&](int q) { return o.at_lower[q] ? 1.0 : 0.0; }, LGLSXP));
    SET_VECTOR_ELT(out, 6, named([&](int q) { return o.at_upper[q] ? 1.0 : 0.0; }, LGLSXP));
    SET_VECTOR_ELT(out, 7, doubles(o.at_estimate.distances));
    SET_VECTOR_ELT(out, 8, doubles(o.at_estimate.negloglik));
    SET_VECTOR_ELT(out, 9, Rf_ScalarInteger(o.iterations));
    SET_VECTOR_ELT(out, 10, Rf_ScalarReal(static_cast<double>(o.passes)));
    SET_VECTOR_ELT(out, 11, Rf_ScalarInteger(static_cast<int>(o.code)));
    SET_VECTOR_ELT(out, 12, Rf_mkString(fit_code_name(o.code)));
    SET_VECTOR_ELT(out, 13, Rf_mkString(o.reason.c_str()));
    Rf_unprotect(3);
    return out;
  });
}

}  // namespace

extern "C" SEXP zelvo_shared_fit(SEXP sequences, SEXP first, SEXP second, SEXP model, SEXP free,
                                 SEXP values, SEXP expectedLength, SEXP substModel,
                                 SEXP substModelBF, SEXP control, SEXP alphabet,
                                 SEXP threads, SEXP gammaCategories) {
  return run_routine([&](CallContext&) {
    SharedFitSettings settings;
    settings.model = model_kind_arg(model);
    settings.gamma_categories = gamma_categories_arg(gammaCategories);
    settings.request =
        fit_request_arg(settings.model, settings.gamma_categories, free, values, control);
    if (!settings.request.free[p_distance]) {
      throw bad_argument("argument 'free' must mark the distance: each pair has its own");
    }
    bool any_shared = false;
    for (int k = 1; k < max_parameters; ++k) {
      any_shared = any_shared || settings.request.free[k];
    }
    if (!any_shared) {
      throw bad_argument(
          "argument 'free' must mark at least one of the model's indel parameters or the gamma "
          "shape");
    }
    settings.expected_length = positive_arg(expectedLength, "expectedLength");
    matrix_ptr subst = substitution_matrix_arg(substModel, "substModel");
    vector_ptr freqs = frequencies_arg(substModelBF, subst->size1, "substModelBF");
    settings.substModel = subst.get();
    settings.substModelBF = freqs.get();
    const std::unique_ptr<AmbiguitySets> sets = ambiguity_arg(alphabet, subst->size1);
    settings.ambiguity = sets.get();
    const std::vector<std::vector<int>> codes = sequences_arg(sequences, subst->size1, sets.get());
    SharedPairs pairs{sequence_views(codes), jobs_arg(first, second, codes.size())};
    if (pairs.jobs.empty()) throw bad_argument("arguments 'first' and 'second' hold no pair");
    if (settings.model != PairModelKind::tkf91) {
      for (const PairJob& job : pairs.jobs) {
        if (codes[job.first].empty() || codes[job.second].empty()) {
          throw bad_argument("the fragment models need at least one residue in each sequence");
        }
      }
    }
    const int n_threads = threads_arg(threads);
    const SharedFitOutcome outcome =
        fit_shared_model(settings, pairs, n_threads, [] { check_interrupt(); });
    return shared_outcome_list(settings.model, settings.gamma_categories, outcome);
  });
}
