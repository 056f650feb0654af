// The arguments and results of the fit engine's routines (a single fit and
// the pairwise fits), converted once for both.
#pragma once

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <string>

#include "estimation/fit_engine.h"

namespace zelvo {
namespace host {

// "TKF91", "TKF92" or "TKF92HG".
PairModelKind model_kind_arg(SEXP model);

// `free`: a logical vector of 6 (distance, mu, r, Ps, Kf, gamma shape),
// what is estimated; `values`: a double vector of 6, the held values (free
// ones are ignored); `control`: a double vector (max iterations, starts,
// tolerance). Held values must lie in the model's domain; the shape counts
// only with more than one rate category, where +Inf (no rate variation)
// may be held.
FitRequest fit_request_arg(PairModelKind model, int gamma_categories, SEXP free, SEXP values,
                           SEXP control);

// The number of rate categories among sites: a whole number from 1 to
// gamma_categories_most.
int gamma_categories_arg(SEXP x);

// The parameter names, in order: "distance", "mu", "r", "Ps", "Kf",
// "gamma_shape".
extern const char* const parameter_names[max_parameters];

// The largest settings of the joint fits R may ask for (R reads them
// through zelvo_constants).
constexpr double control_max_iterations_most = 1e6;
constexpr int control_starts_most = 100;

// The outcome of one fit as a named R list.
// With rate categories the shape comes last, as "gamma_shape".
SEXP fit_outcome_list(PairModelKind model, int gamma_categories, const FitOutcome& outcome);

}  // namespace host
}  // namespace zelvo
