// Maximum-likelihood estimation under TKF91: the distance alone (Brent), or
// the distance with mu (simplex, or BFGS with a finite-difference gradient).
#pragma once

#include <gsl/gsl_matrix.h>
#include <gsl/gsl_vector.h>

#include "estimation/drivers.h"
#include "legacy/cached_objectives.h"
#include "legacy/pair_data.h"

namespace zelvo {

// `settings` choose the evaluation (the fast cached one unless a benchmark
// asks for the plain loop) and may collect the number of evaluations.
BrentOutcome tkf91_estimate_distance(const PairData& pair, double mu, double expected_length,
                                     const DriverOptions& options,
                                     const EvaluationSettings& settings = {});
MultiminOutcome tkf91_estimate_simplex(const PairData& pair, double expected_length,
                                       const DriverOptions& options,
                                       const EvaluationSettings& settings = {});
MultiminOutcome tkf91_estimate_gradient(const PairData& pair, double expected_length,
                                        const DriverOptions& options,
                                        const EvaluationSettings& settings = {});

}  // namespace zelvo
