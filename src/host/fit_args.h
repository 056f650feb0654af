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

// `free`: a logical vector of 5 (distance, mu, r, Ps, Kf), what is
// estimated; `values`: a double vector of 5, the held values (free ones
// are ignored); `control`: a double vector (max iterations, starts,
// tolerance). Held values must lie in the model's domain.
FitRequest fit_request_arg(PairModelKind model, SEXP free, SEXP values, SEXP control);

// The model's parameter names, in order: "distance", "mu", "r", "Ps", "Kf".
extern const char* const parameter_names[max_parameters];

// The outcome of one fit as a named R list.
SEXP fit_outcome_list(PairModelKind model, const FitOutcome& outcome);

}  // namespace host
}  // namespace zelvo
