// The R-facing routine of the shared indel parameters of a set: converts
// the sequences, the pairs the composite likelihood sums over and the model
// settings (as the pairwise fits take them, with the number of rate
// categories last; `free` marks the shared parameters, its distance entry
// must be TRUE: each pair's own distance),
// runs the fit on worker threads while R's thread polls for an interrupt,
// and returns a named list.
#include <cmath>
#include <memory>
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

// Turns the outcome of a shared fit into the named R list. Entries that hold one value per
// parameter go through `named` or `square`, which both select and order the parameters by `index`,
// so that vectors and matrices agree in length, order and names.
SEXP shared_outcome_list(PairModelKind model, int gamma_categories, const SharedFitOutcome& o) {
  return unwind_protect([&] {
    // Only plain values live in this frame: R may longjmp out of it.
    // The entries: the model's indel parameters, then the gamma shape when
    // there are rate categories.
    int index[max_parameters];
    int n = 0;
    // Starts at 1 because parameter 0 is the distance, which belongs to each pair and is returned
    // in `distances`. If the model has parameters 1, 2 and 5, index holds 1, 2, 5 and n is 3.
    for (int k = 1; k < max_parameters; ++k) {
      if (parameter_in_model(model, gamma_categories, k)) index[n++] = k;
    }
    SEXP names = Rf_protect(Rf_allocVector(STRSXP, n));
    for (int k = 0; k < n; ++k) SET_STRING_ELT(names, k, Rf_mkChar(parameter_names[index[k]]));
    // Builds a double or logical vector with one named element per entry. `value_of` gets the
    // parameter's number, not its position in the result. The vector comes back unprotected, so
    // the caller must store it in a protected list before anything else allocates.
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
    // Picks the rows and columns of the model's parameters out of the full matrix and writes them
    // by columns, as R expects. With n of 3, row 0 and column 2 go to cell 6, read from
    // m[index[0]][index[2]]. The result is unprotected on return, as with `named`.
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
    // Needs no protection of its own: nothing allocates between the creation of the vector and its
    // return.
    const auto doubles = [](const std::vector<double>& v) {
      SEXP x = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(v.size()));
      for (std::size_t k = 0; k < v.size(); ++k) REAL(x)[k] = v[k];
      return x;
    };
    // The order of these names is tied to the positions 0 to 13 filled below; a new field has to
    // be added at the same place in both.
    const char* fields[] = {"estimate",   "composite_negloglik", "gradient", "hessian",
                            "covariance", "at_lower",            "at_upper", "distances",
                            "pair_negloglik", "iterations",      "passes",   "code",
                            "code_name",  "reason"};
    const int k = sizeof fields / sizeof fields[0];
    SEXP out = Rf_protect(Rf_allocVector(VECSXP, k));
    SEXP out_names = Rf_protect(Rf_allocVector(STRSXP, k));
    for (int i = 0; i < k; ++i) SET_STRING_ELT(out_names, i, Rf_mkChar(fields[i]));
    Rf_setAttrib(out, R_NamesSymbol, out_names);
    // From here each value is stored in `out` as soon as it is made, so that the next allocation
    // cannot collect it.
    SET_VECTOR_ELT(out, 0, named([&](int q) { return o.estimate.values[q]; }, REALSXP));
    SET_VECTOR_ELT(out, 1, Rf_ScalarReal(o.at_estimate.value));
    SET_VECTOR_ELT(out, 2, named([&](int q) { return o.at_estimate.gradient[q]; }, REALSXP));
    SET_VECTOR_ELT(out, 3, square(o.hessian));
    SET_VECTOR_ELT(out, 4, square(o.covariance));
    // The flags travel as 1.0 and 0.0 because `named` also compiles its REAL branch for this
    // lambda; it turns any value other than 0 into TRUE.
    SET_VECTOR_ELT(out, 5, named([&](int q) { return o.at_lower[q] ? 1.0 : 0.0; }, LGLSXP));
    SET_VECTOR_ELT(out, 6, named([&](int q) { return o.at_upper[q] ? 1.0 : 0.0; }, LGLSXP));
    SET_VECTOR_ELT(out, 7, doubles(o.at_estimate.distances));
    SET_VECTOR_ELT(out, 8, doubles(o.at_estimate.negloglik));
    SET_VECTOR_ELT(out, 9, Rf_ScalarInteger(o.iterations));
    // Returned as a double, which can hold a count beyond the range of R's 32-bit integers.
    SET_VECTOR_ELT(out, 10, Rf_ScalarReal(static_cast<double>(o.passes)));
    SET_VECTOR_ELT(out, 11, Rf_ScalarInteger(static_cast<int>(o.code)));
    SET_VECTOR_ELT(out, 12, Rf_mkString(fit_code_name(o.code)));
    SET_VECTOR_ELT(out, 13, Rf_mkString(o.reason.c_str()));
    // Releases `names`, `out` and `out_names`; the helpers have already balanced their own
    // protections.
    Rf_unprotect(3);
    return out;
  });
}

// The settings and the pairs of a shared routine, with what they point to.
struct SharedInputs {
  // Holds raw pointers into `subst`, `freqs` and `sets` below, so these owners must stay alive and
  // unchanged for as long as the settings are used.
  SharedFitSettings settings;
  matrix_ptr subst;
  vector_ptr freqs;
  std::unique_ptr<AmbiguitySets> sets;
  std::vector<std::vector<int>> codes;
  SharedPairs pairs;
  int threads = 1;
};

// Fills `in` in place, in an order that matters: the model and the rate categories decide how the
// request is read, the size of the matrix is needed for the frequencies, the alphabet and the
// codes, and the number of sequences is needed for the pairs. An argument that does not fit ends
// the reading with an exception, leaving `in` partly filled.
void read_shared_inputs(SharedInputs* in, SEXP sequences, SEXP first, SEXP second, SEXP model,
                        SEXP free, SEXP values, SEXP expectedLength, SEXP substModel,
                        SEXP substModelBF, SEXP control, SEXP alphabet, SEXP threads,
                        SEXP gammaCategories) {
  SharedFitSettings& settings = in->settings;
  settings.model = model_kind_arg(model);
  settings.gamma_categories = gamma_categories_arg(gammaCategories);
  settings.request =
      fit_request_arg(settings.model, settings.gamma_categories, free, values, control);
  if (!settings.request.free[p_distance]) {
    throw bad_argument("argument 'free' must mark the distance: each pair has its own");
  }
  // The distance at 0 is left out of the search, since it is free for each pair and not shared. A
  // request that frees only the distance is therefore refused.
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
  in->subst = substitution_matrix_arg(substModel, "substModel");
  in->freqs = frequencies_arg(substModelBF, in->subst->size1, "substModelBF");
  settings.substModel = in->subst.get();
  settings.substModelBF = in->freqs.get();
  in->sets = ambiguity_arg(alphabet, in->subst->size1);
  settings.ambiguity = in->sets.get();
  in->codes = sequences_arg(sequences, in->subst->size1, in->sets.get());
  in->pairs = SharedPairs{sequence_views(in->codes), jobs_arg(first, second, in->codes.size())};
  if (in->pairs.jobs.empty()) throw bad_argument("arguments 'first' and 'second' hold no pair");
  // Only sequences that occur in a pair are looked at, so an empty one that no pair names does no
  // harm. TKF91 accepts empty sequences in its pairs too.
  if (settings.model != PairModelKind::tkf91) {
    for (const PairJob& job : in->pairs.jobs) {
      if (in->codes[job.first].empty() || in->codes[job.second].empty()) {
        throw bad_argument("the fragment models need at least one residue in each sequence");
      }
    }
  }
  in->threads = threads_arg(threads);
}

// Lists the score at one point. `differentiated` holds the numbers of the parameters that were
// differentiated, and its order sets the order of the gradient and of both sides of the Hessian.
SEXP shared_score_list(const SharedScore& o) {
  return unwind_protect([&] {
    const int m = static_cast<int>(o.differentiated.size());
    SEXP names = Rf_protect(Rf_allocVector(STRSXP, m));
    for (int i = 0; i < m; ++i) {
      SET_STRING_ELT(names, i, Rf_mkChar(parameter_names[o.differentiated[i]]));
    }
    SEXP gradient = Rf_protect(Rf_allocVector(REALSXP, m));
    // The gradient is indexed by parameter number, while the Hessian below is already packed to m
    // by m and is indexed by position.
    for (int i = 0; i < m; ++i) REAL(gradient)[i] = o.pass.gradient[o.differentiated[i]];
    Rf_setAttrib(gradient, R_NamesSymbol, names);
    SEXP hessian = R_NilValue;
    // An empty Hessian is returned as NULL.
    if (!o.hessian.empty()) {
      hessian = Rf_protect(Rf_allocMatrix(REALSXP, m, m));
      for (int i = 0; i < m; ++i)
        for (int j = 0; j < m; ++j) REAL(hessian)[i + j * m] = o.hessian[i * m + j];
      SEXP dimnames = Rf_protect(Rf_allocVector(VECSXP, 2));
      SET_VECTOR_ELT(dimnames, 0, names);
      SET_VECTOR_ELT(dimnames, 1, names);
      Rf_setAttrib(hessian, R_DimNamesSymbol, dimnames);
      Rf_unprotect(1);
    } else {
      // Protecting NULL has no effect but to keep the count equal in both branches, so that the
      // single Rf_unprotect(6) at the end fits either way.
      Rf_protect(hessian);
    }
    SEXP distances =
        Rf_protect(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(o.pass.distances.size())));
    for (std::size_t k = 0; k < o.pass.distances.size(); ++k)
      REAL(distances)[k] = o.pass.distances[k];
    const char* fields[] = {"composite_negloglik", "gradient", "hessian", "distances"};
    SEXP out = Rf_protect(Rf_allocVector(VECSXP, 4));
    SEXP out_names = Rf_protect(Rf_allocVector(STRSXP, 4));
    for (int i = 0; i < 4; ++i) SET_STRING_ELT(out_names, i, Rf_mkChar(fields[i]));
    Rf_setAttrib(out, R_NamesSymbol, out_names);
    SET_VECTOR_ELT(out, 0, Rf_ScalarReal(o.pass.value));
    SET_VECTOR_ELT(out, 1, gradient);
    SET_VECTOR_ELT(out, 2, hessian);
    SET_VECTOR_ELT(out, 3, distances);
    Rf_unprotect(6);
    return out;
  });
}

}  // namespace

extern "C" SEXP zelvo_shared_fit(SEXP sequences, SEXP first, SEXP second, SEXP model, SEXP free,
                                 SEXP values, SEXP expectedLength, SEXP substModel,
                                 SEXP substModelBF, SEXP control, SEXP alphabet,
                                 SEXP threads, SEXP gammaCategories) {
  return run_routine([&](CallContext&) {
    // Owns all that the settings point to, and so has to live in this frame until the fit has
    // returned.
    SharedInputs in;
    read_shared_inputs(&in, sequences, first, second, model, free, values, expectedLength,
                       substModel, substModelBF, control, alphabet, threads, gammaCategories);
    const SharedFitOutcome outcome =
        fit_shared_model(in.settings, in.pairs, in.threads, [] { check_interrupt(); });
    return shared_outcome_list(in.settings.model, in.settings.gamma_categories, outcome);
  });
}

// `values` holds the point (its shared entries are where the score is
// taken); `hessian` TRUE adds the Hessian over the shared parameters inside
// their domain; `startDistances` (NULL or one per pair) is where each
// pair's distance search starts.
extern "C" SEXP zelvo_shared_score(SEXP sequences, SEXP first, SEXP second, SEXP model,
                                   SEXP free, SEXP values, SEXP expectedLength, SEXP substModel,
                                   SEXP substModelBF, SEXP control, SEXP alphabet, SEXP threads,
                                   SEXP gammaCategories, SEXP hessian, SEXP startDistances) {
  return run_routine([&](CallContext&) {
    SharedInputs in;
    read_shared_inputs(&in, sequences, first, second, model, free, values, expectedLength,
                       substModel, substModelBF, control, alphabet, threads, gammaCategories);
    // NA is refused here, so the later test against 0 only meets TRUE or FALSE.
    if (TYPEOF(hessian) != LGLSXP || XLENGTH(hessian) != 1 || LOGICAL(hessian)[0] == NA_LOGICAL) {
      throw bad_argument("argument 'hessian' must be TRUE or FALSE");
    }
    // Checks only the free parameters after the distance; held values are not tested here. The
    // bounds themselves are allowed, and the negated test also refuses NaN and NA.
    for (int k = 1; k < max_parameters; ++k) {
      const double v = in.settings.request.point.values[k];
      if (in.settings.request.free[k] &&
          !(v >= parameter_lower[k] && v <= parameter_upper[k])) {
        throw bad_argument(std::string("the value of '") + parameter_names[k] +
                           "' is outside its domain");
      }
    }
    // Stays empty when `startDistances` is NULL. Otherwise it must be a double vector with one
    // element per pair, and is copied in the order of the pairs; an integer vector is refused.
    std::vector<double> start;
    if (!Rf_isNull(startDistances)) {
      if (TYPEOF(startDistances) != REALSXP ||
          XLENGTH(startDistances) != static_cast<R_xlen_t>(in.pairs.jobs.size())) {
        throw bad_argument("argument 'startDistances' must be NULL or a distance per pair");
      }
      start.assign(REAL(startDistances), REAL(startDistances) + in.pairs.jobs.size());
    }
    const SharedScore score =
        shared_score(in.settings, in.pairs, in.settings.request.point, LOGICAL(hessian)[0] != 0,
                     in.threads, [] { check_interrupt(); }, std::move(start));
    return shared_score_list(score);
  });
}
