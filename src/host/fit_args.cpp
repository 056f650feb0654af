/*
 * Turns the R arguments of a fit into a FitRequest, and a FitOutcome back into a named R list. The
 * model and the number of rate categories are converted first, because both directions need them:
 * parameter_in_model uses them to decide which of the six parameter slots count. On the way in,
 * slots outside the model are neither estimated nor checked; on the way out, they are dropped. Bad
 * input is reported as bad_argument, with a message that says which argument or setting is at
 * fault.
 */
#include "host/fit_args.h"

#include <cmath>

#include "host/boundary.h"
#include "host/convert.h"
#include "numeric/gamma_categories.h"

namespace zelvo {
namespace host {

// Indexed by the same k as the slots of `free` and `values`, so the order must agree with the p_
// constants that inside_domain switches on. A change of order would mislabel both error messages
// and results.
const char* const parameter_names[max_parameters] = {"distance", "mu", "r", "Ps", "Kf",
                                                     "gamma_shape"};

int gamma_categories_arg(SEXP x) {
  const std::string message = "argument 'gamma_categories' must be a whole number from 1 to " +
                              std::to_string(gamma_categories_most);
  if ((TYPEOF(x) != INTSXP && TYPEOF(x) != REALSXP) || Rf_xlength(x) != 1) {
    throw bad_argument(message);
  }
  // An integer NA becomes NaN here. NaN fails every comparison, so the negated test below refuses
  // it with the same message as 0 or 2.5.
  const double v = TYPEOF(x) == INTSXP
                       ? (INTEGER_ELT(x, 0) == NA_INTEGER ? NAN : INTEGER_ELT(x, 0))
                       : REAL_ELT(x, 0);
  if (!(v >= 1 && v <= gamma_categories_most && v == std::floor(v))) throw bad_argument(message);
  return static_cast<int>(v);
}

// The match is exact and case-sensitive: "tkf91" is refused, and the message quotes it.
PairModelKind model_kind_arg(SEXP x) {
  if (TYPEOF(x) != STRSXP || Rf_xlength(x) != 1 || STRING_ELT(x, 0) == NA_STRING) {
    throw bad_argument("argument 'model' must be a single string");
  }
  const std::string s = CHAR(STRING_ELT(x, 0));
  if (s == "TKF91") return PairModelKind::tkf91;
  if (s == "TKF92") return PairModelKind::tkf92;
  if (s == "TKF92HG") return PairModelKind::tkf92hg;
  throw bad_argument("argument 'model' must be \"TKF91\", \"TKF92\" or \"TKF92HG\", not \"" + s +
                     "\"");
}

namespace {

// The shape must be handled before the isfinite test, which would refuse the +Inf it may take. A
// NaN shape still fails the >= comparison.
bool inside_domain(int k, double v) {
  // An infinite shape is the model without rate variation.
  if (k == p_gamma_shape) return v >= gamma_shape_smallest;
  if (!std::isfinite(v)) return false;
  switch (k) {
    case p_r:
      return v > 0 && v < 1;
    // Ps may sit on either end of its range, while r must lie strictly between 0 and 1.
    case p_Ps:
      return v >= 0 && v <= 1;
    default:
      return v > 0;
  }
}

}  // namespace

// Types and lengths are checked first, because the loop reads all six slots of both vectors
// without further tests.
FitRequest fit_request_arg(PairModelKind model, int gamma_categories, SEXP free, SEXP values,
                           SEXP control) {
  if (TYPEOF(free) != LGLSXP || Rf_xlength(free) != max_parameters) {
    throw bad_argument("argument 'free' must be a logical vector of 6 values");
  }
  if (TYPEOF(values) != REALSXP || Rf_xlength(values) != max_parameters) {
    throw bad_argument("argument 'values' must be a double vector of 6 values");
  }
  if (TYPEOF(control) != REALSXP || Rf_xlength(control) != 3) {
    throw bad_argument(
        "argument 'control' must be a double vector of 3 values (maxit, starts, tolerance)");
  }
  FitRequest request;
  bool any = false;
  for (int k = 0; k < max_parameters; ++k) {
    const int f = LOGICAL_ELT(free, k);
    if (f == NA_LOGICAL) throw bad_argument("argument 'free' must not hold NA");
    // A slot the model does not use is never marked free, even if the caller set it to TRUE, and
    // its value may be anything, NaN included.
    const bool used = parameter_in_model(model, gamma_categories, k);
    request.free[k] = used && f == TRUE;
    any = any || request.free[k];
    const double v = REAL_ELT(values, k);
    // The value is stored for every slot, but only a used and held one is checked, so a free slot
    // can carry a value outside the domain.
    request.point.values[k] = v;
    if (used && !request.free[k] && !inside_domain(k, v)) {
      throw bad_argument(std::string("the held value of '") + parameter_names[k] +
                         "' is outside its domain");
    }
  }
  // `any` counts used slots only: marking nothing but a parameter the model lacks is refused as
  // well.
  if (!any) throw bad_argument("argument 'free' must mark at least one of the model's parameters");
  const double maxit = REAL_ELT(control, 0), starts = REAL_ELT(control, 1),
               tolerance = REAL_ELT(control, 2);
  // Written as a negated conjunction so that NaN is refused too. The upper bound also keeps the
  // later cast to int within range.
  if (!(maxit >= 1 && maxit <= control_max_iterations_most && maxit == std::floor(maxit))) {
    throw bad_argument("control 'maxit' must be a whole number from 1 to 1e6");
  }
  if (!(starts >= 1 && starts <= control_starts_most && starts == std::floor(starts))) {
    throw bad_argument("control 'starts' must be a whole number from 1 to 100");
  }
  if (!(tolerance > 0 && tolerance < 1)) {
    throw bad_argument("control 'tolerance' must be a number in (0, 1)");
  }
  request.control.max_iterations = static_cast<int>(maxit);
  request.control.starts = static_cast<int>(starts);
  request.control.tolerance = tolerance;
  return request;
}

// R's allocations can leave by a long jump on failure, so the whole list is built inside
// unwind_protect.
SEXP fit_outcome_list(PairModelKind model, int gamma_categories, const FitOutcome& o) {
  return unwind_protect([&] {
    // The model's parameters, then the shape when it has rate categories.
    int index[max_parameters];
    // index maps result positions to parameter slots. If slots 0, 1 and 5 are in the model, n is 3
    // and index is {0, 1, 5}, so result element 2 is read from slot 5.
    int n = 0;
    for (int k = 0; k < max_parameters; ++k) {
      if (parameter_in_model(model, gamma_categories, k)) index[n++] = k;
    }
    SEXP names = Rf_protect(Rf_allocVector(STRSXP, n));
    for (int k = 0; k < n; ++k) SET_STRING_ELT(names, k, Rf_mkChar(parameter_names[index[k]]));
    // This helper and the two after it return an unprotected object. The caller must store it in
    // the protected `out` before anything else allocates, as the SET_VECTOR_ELT calls below do.
    const auto named_doubles = [&](const double* v) {
      SEXP x = Rf_protect(Rf_allocVector(REALSXP, n));
      for (int k = 0; k < n; ++k) REAL(x)[k] = v[index[k]];
      Rf_setAttrib(x, R_NamesSymbol, names);
      Rf_unprotect(1);
      return x;
    };
    const auto named_logicals = [&](const bool* v) {
      SEXP x = Rf_protect(Rf_allocVector(LGLSXP, n));
      for (int k = 0; k < n; ++k) LOGICAL(x)[k] = v[index[k]] ? TRUE : FALSE;
      Rf_setAttrib(x, R_NamesSymbol, names);
      Rf_unprotect(1);
      return x;
    };
    const auto square = [&](const double (*m)[max_parameters]) {
      SEXP x = Rf_protect(Rf_allocMatrix(REALSXP, n, n));
      // R stores matrices by column: with n = 3, row 1 and column 2 land at 1 + 2 * 3 = 7.
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) REAL(x)[i + j * n] = m[index[i]][index[j]];
      SEXP dimnames = Rf_protect(Rf_allocVector(VECSXP, 2));
      SET_VECTOR_ELT(dimnames, 0, names);
      SET_VECTOR_ELT(dimnames, 1, names);
      Rf_setAttrib(x, R_DimNamesSymbol, dimnames);
      Rf_unprotect(2);
      return x;
    };
    // The position of each name is the slot number used in the SET_VECTOR_ELT calls below, so a
    // new field needs the same place in both.
    const char* fields[] = {"estimate",   "negloglik",  "gradient",       "hessian",
                            "covariance", "at_lower",   "at_upper",       "iterations",
                            "evaluations", "code",      "code_name",      "reason",
                            "fragment_limit", "method"};
    const int k = sizeof fields / sizeof fields[0];
    SEXP out = Rf_protect(Rf_allocVector(VECSXP, k));
    SEXP out_names = Rf_protect(Rf_allocVector(STRSXP, k));
    for (int i = 0; i < k; ++i) SET_STRING_ELT(out_names, i, Rf_mkChar(fields[i]));
    Rf_setAttrib(out, R_NamesSymbol, out_names);
    SET_VECTOR_ELT(out, 0, named_doubles(o.estimate.values));
    SET_VECTOR_ELT(out, 1, Rf_ScalarReal(o.negloglik));
    SET_VECTOR_ELT(out, 2, named_doubles(o.gradient));
    SET_VECTOR_ELT(out, 3, square(o.hessian));
    SET_VECTOR_ELT(out, 4, square(o.covariance));
    SET_VECTOR_ELT(out, 5, named_logicals(o.at_lower));
    SET_VECTOR_ELT(out, 6, named_logicals(o.at_upper));
    SET_VECTOR_ELT(out, 7, Rf_ScalarInteger(o.iterations));
    SET_VECTOR_ELT(out, 8, Rf_ScalarReal(static_cast<double>(o.evaluations)));
    SET_VECTOR_ELT(out, 9, Rf_ScalarInteger(static_cast<int>(o.code)));
    SET_VECTOR_ELT(out, 10, Rf_mkString(fit_code_name(o.code)));
    SET_VECTOR_ELT(out, 11, Rf_mkString(o.reason.c_str()));
    SET_VECTOR_ELT(out, 12, Rf_ScalarLogical(o.fragment_limit ? TRUE : FALSE));
    SET_VECTOR_ELT(out, 13, Rf_mkString(o.method));
    // Balances names, out and out_names; the helpers have already released their own.
    Rf_unprotect(3);
    return out;
  });
}

}  // namespace host
}  // namespace zelvo
