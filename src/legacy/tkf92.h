// Maximum-likelihood estimation under TKF92: the distance alone (Brent), or
// the distance with mu and r (simplex).
#pragma once

#include "estimation/drivers.h"
#include "legacy/tkf91.h"

namespace zelvo {

BrentOutcome tkf92_estimate_distance(const PairData& pair, double mu, double r,
                                     double expected_length, const DriverOptions& options,
                                     const EvaluationSettings& settings = {});
MultiminOutcome tkf92_estimate_simplex(const PairData& pair, double expected_length,
                                       const DriverOptions& options,
                                     const EvaluationSettings& settings = {});

}  // namespace zelvo
