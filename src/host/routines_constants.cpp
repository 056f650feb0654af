// The constants R's checks and messages share with the native code, read
// by R once when the package loads: the domain of every parameter (the
// distance range among them), the settings of the joint fits with their
// defaults and largest values, and the most rate categories. Written here
// once, they cannot drift apart between the two languages.
#include "estimation/fit_engine.h"
#include "host/boundary.h"
#include "host/fit_args.h"
#include "host/routines.h"
#include "numeric/gamma_categories.h"

using namespace zelvo;
using namespace zelvo::host;

namespace {

SEXP named_doubles(const char* const* names, const double* values, int n) {
  SEXP x = Rf_protect(Rf_allocVector(REALSXP, n));
  SEXP x_names = Rf_protect(Rf_allocVector(STRSXP, n));
  for (int k = 0; k < n; ++k) {
    REAL(x)[k] = values[k];
    SET_STRING_ELT(x_names, k, Rf_mkChar(names[k]));
  }
  Rf_setAttrib(x, R_NamesSymbol, x_names);
  Rf_unprotect(2);
  return x;
}

}  // namespace

extern "C" SEXP zelvo_constants() {
  return run_routine([&](CallContext&) {
    return unwind_protect([&] {
      const FitControl defaults;
      const char* control_names[] = {"maxit", "starts", "tolerance"};
      const double control_defaults[] = {static_cast<double>(defaults.max_iterations),
                                         static_cast<double>(defaults.starts),
                                         defaults.tolerance};
      const double control_most[] = {control_max_iterations_most,
                                     static_cast<double>(control_starts_most), 1.0};
      const char* range_names[] = {"lower", "upper"};
      const double range[] = {parameter_lower[p_distance], parameter_upper[p_distance]};
      const char* fields[] = {"distance_range", "parameter_lower", "parameter_upper",
                              "control_defaults", "control_most", "gamma_categories_most"};
      const int k = sizeof fields / sizeof fields[0];
      SEXP out = Rf_protect(Rf_allocVector(VECSXP, k));
      SEXP out_names = Rf_protect(Rf_allocVector(STRSXP, k));
      for (int i = 0; i < k; ++i) SET_STRING_ELT(out_names, i, Rf_mkChar(fields[i]));
      Rf_setAttrib(out, R_NamesSymbol, out_names);
      SET_VECTOR_ELT(out, 0, named_doubles(range_names, range, 2));
      SET_VECTOR_ELT(out, 1, named_doubles(parameter_names, parameter_lower, max_parameters));
      SET_VECTOR_ELT(out, 2, named_doubles(parameter_names, parameter_upper, max_parameters));
      SET_VECTOR_ELT(out, 3, named_doubles(control_names, control_defaults, 3));
      SET_VECTOR_ELT(out, 4, named_doubles(control_names, control_most, 3));
      SET_VECTOR_ELT(out, 5, Rf_ScalarInteger(gamma_categories_most));
      Rf_unprotect(2);
      return out;
    });
  });
}
