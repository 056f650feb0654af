// tkf_negloglik's native side: one pair, one model, any number of
// distances. One evaluator serves all of them, so the one-unit matrix is
// decomposed once; with `gradient` each value comes with the exact partial
// derivatives in the model's parameters.
#include "host/boundary.h"
#include "host/convert.h"
#include "host/routines.h"
#include "host/fit_args.h"
#include "models/pair_evaluator.h"
#include "numeric/gamma_categories.h"

// The refusal texts for the shape in this file spell the limit out as 0.001 and 1e-3, so a changed
// constant stops the build here instead of leaving those messages wrong.
static_assert(zelvo::gamma_shape_smallest == 1e-3, "the message below names the smallest shape");

#include <cstring>
#include <string>
#include <vector>

using namespace zelvo;
using namespace zelvo::host;

namespace {

// The match is exact and case-sensitive, so "tkf91" reaches the last throw. NA is refused first,
// because CHAR would turn it into the ordinary text "NA".
PairModelKind model_arg(SEXP model) {
  if (TYPEOF(model) != STRSXP || Rf_xlength(model) != 1 || STRING_ELT(model, 0) == NA_STRING) {
    throw bad_argument("argument 'model' must be one string: TKF91, TKF92 or TKF92HG");
  }
  const char* name = CHAR(STRING_ELT(model, 0));
  if (std::strcmp(name, "TKF91") == 0) return PairModelKind::tkf91;
  if (std::strcmp(name, "TKF92") == 0) return PairModelKind::tkf92;
  if (std::strcmp(name, "TKF92HG") == 0) return PairModelKind::tkf92hg;
  throw bad_argument("argument 'model' must be TKF91, TKF92 or TKF92HG, not " +
                     std::string(name));
}

// R's logicals have a third value, NA, which is refused here along with numbers such as 1, so the
// caller gets a plain bool.
bool flag_arg(SEXP x, const char* name) {
  if (TYPEOF(x) != LGLSXP || Rf_xlength(x) != 1 || LOGICAL_ELT(x, 0) == NA_LOGICAL) {
    throw bad_argument("argument '" + std::string(name) + "' must be TRUE or FALSE");
  }
  return LOGICAL_ELT(x, 0) == TRUE;
}

// list(values = <one per distance>, gradient = <distances x parameters> or NULL)
SEXP evaluation_result(const std::vector<double>& values, const std::vector<double>& gradient,
                       int parameters) {
  // R's allocators leave by a long jump when they fail, so every R call that builds the result
  // runs inside unwind_protect.
  return unwind_protect([&] {
    const R_xlen_t n = static_cast<R_xlen_t>(values.size());
    SEXP result = Rf_protect(Rf_allocVector(VECSXP, 2));
    SEXP names = Rf_protect(Rf_allocVector(STRSXP, 2));
    SET_STRING_ELT(names, 0, Rf_mkChar("values"));
    SET_STRING_ELT(names, 1, Rf_mkChar("gradient"));
    // v needs no protection of its own: the next line hangs it on the protected result before
    // anything else is allocated. The gradient matrix g relies on the same order.
    SEXP v = Rf_allocVector(REALSXP, n);
    SET_VECTOR_ELT(result, 0, v);
    for (R_xlen_t i = 0; i < n; ++i) REAL(v)[i] = values[i];
    // A new R list starts out filled with NULL, so skipping this block is what makes the gradient
    // element NULL.
    if (!gradient.empty()) {
      SEXP g = Rf_allocMatrix(REALSXP, static_cast<int>(n), parameters);
      SET_VECTOR_ELT(result, 1, g);
      // Column-major, one row per distance.
      for (R_xlen_t i = 0; i < n; ++i) {
        // The input runs distance by distance, R's matrix column by column. With 2 distances and 3
        // parameters, i = 1 and p = 1 reads gradient[4] and writes element 3.
        for (int p = 0; p < parameters; ++p) REAL(g)[i + p * n] = gradient[i * parameters + p];
      }
    }
    Rf_setAttrib(result, R_NamesSymbol, names);
    Rf_unprotect(2);
    return result;
  });
}

}  // namespace

extern "C" SEXP zelvo_negloglik(SEXP seq1, SEXP seq2, SEXP model, SEXP distances,
                                SEXP parameters, SEXP expectedLength, SEXP substModel,
                                SEXP substModelBF, SEXP gradient, SEXP gammaShape,
                                SEXP gammaCategories, SEXP alphabet) {
  return run_routine([&](CallContext&) {
    const PairModelKind kind = model_arg(model);
    const std::vector<double> t = doubles_arg(distances, "distances");
    const std::vector<double> rest = doubles_arg(parameters, "parameters");
    const int k = parameter_count(kind);
    // k counts the distance, which arrives separately in `distances`; a model with k = 3 therefore
    // needs exactly two values here.
    if (static_cast<int>(rest.size()) != k - 1) {
      throw bad_argument("argument 'parameters' must hold the model's " + std::to_string(k - 1) +
                         " parameters after the distance");
    }
    const double L = scalar_arg(expectedLength, "expectedLength");
    const bool with_gradient = flag_arg(gradient, "gradient");
    const int categories = gamma_categories_arg(gammaCategories);
    const double shape = scalar_arg(gammaShape, "gamma_shape");
    // Written as a negated comparison so that NaN, which compares false with everything, is
    // refused too; Inf passes.
    if (!(shape >= gamma_shape_smallest)) {
      throw bad_argument("argument 'gamma_shape' must be a positive number (at least 0.001) or Inf");
    }
    PairArgs a = pair_args_with_alphabet(seq1, seq2, substModel, substModelBF, alphabet);
    const std::unique_ptr<AmbiguitySets>& sets = a.sets;
    // The evaluator is given raw pointers into a, which keeps ownership and, being declared first,
    // is destroyed after it.
    PairEvaluator evaluator(kind, a.subst.get(), a.freqs.get(),
                            SequencePair{a.seq1.data(), a.seq2.data(), a.len1(), a.len2()}, L,
                            categories, sets.get());
    // A long pass stops at an interrupt or a time limit between its rows.
    evaluator.set_between_rows([] { check_interrupt(); });
    // With rate categories the gradient has the shape's column last.
    const int columns = categories > 1 ? k + 1 : k;
    std::vector<double> values(t.size());
    std::vector<double> gradients(with_gradient ? t.size() * columns : 0);
    for (std::size_t i = 0; i < t.size(); ++i) {
      // Slot 0 is the distance, slots 1 to k - 1 come from `parameters`, and the shape has a fixed
      // last slot. For k = 3 the point is {t, rest[0], rest[1], 0, 0, shape}.
      ModelPoint at{{t[i], 0, 0, 0, 0, shape}};
      for (int p = 1; p < k; ++p) at.values[p] = rest[p - 1];
      if (with_gradient) {
        // Sized for the largest model because the shape's derivative is read from its own fixed
        // index, not from position k.
        double g[max_parameters];
        values[i] = evaluator.negloglik_gradient(at, g);
        for (int p = 0; p < k; ++p) gradients[i * columns + p] = g[p];
        // Closes the gap between the fixed index and the packed row: with k = 3 and four columns,
        // the second distance fills 4 to 6 and its shape derivative goes to 7.
        if (categories > 1) gradients[i * columns + k] = g[p_gamma_shape];
      } else {
        values[i] = evaluator.negloglik(at);
      }
      check_interrupt();
    }
    return evaluation_result(values, gradients, columns);
  });
}

// The category means of the discrete gamma, as the likelihood uses them
// (every rate 1 from gamma_shape_uniform up), for gamma_category_rates()
// and the simulation.
extern "C" SEXP zelvo_gamma_rates(SEXP shape, SEXP categories) {
  return run_routine([&](CallContext&) {
    const double alpha = scalar_arg(shape, "shape");
    const int k = gamma_categories_arg(categories);
    if (!(alpha >= gamma_shape_smallest)) {
      throw bad_argument("argument 'shape' must be at least 1e-3 (Inf for no rate variation)");
    }
    // Both arguments are checked by now, and the copy below reads exactly k rates.
    const std::vector<double> rates = gamma_category_rates(alpha, k);
    return unwind_protect([&] {
      // No protection is needed, since nothing is allocated between this line and the return.
      SEXP out = Rf_allocVector(REALSXP, k);
      for (int i = 0; i < k; ++i) REAL(out)[i] = rates[i];
      return out;
    });
  });
}
