// Maximum-likelihood estimation under TKF92HG: the distance alone (Brent),
// or the distance with mu, r, Ps and Kf (simplex).
#pragma once

#include "estimation/drivers.h"
#include "legacy/tkf91.h"

namespace zelvo {

BrentOutcome tkf92hg_estimate_distance(const PairData& pair, double mu, double r, double Ps,
                                       double Kf, double expected_length,
                                       const DriverOptions& options,
                                     const EvaluationSettings& settings = {});
MultiminOutcome tkf92hg_estimate_simplex(const PairData& pair, double expected_length,
                                         const DriverOptions& options,
                                     const EvaluationSettings& settings = {});

}  // namespace zelvo
