// The scale in which the joint fits search: the logarithm of the distance,
// mu and Kf (rates and factors, whose likelihood is close to quadratic in
// their logarithm), the logit of r (a probability strictly inside (0, 1)),
// and Ps as it is (its ends 0 and 1 are the TKF92 limits, which the model
// reaches exactly). A fit that runs to the edge of a parameter's domain
// meets the edge as a bound of a box in this scale.
#pragma once

#include <cmath>

#include "models/pair_evaluator.h"

namespace zelvo {

inline double to_search(int k, double x) {
  if (k == p_r) return std::log(x) - std::log1p(-x);
  if (k == p_Ps) return x;
  return std::log(x);
}

inline double from_search(int k, double z) {
  if (k == p_r) return 1 / (1 + std::exp(-z));
  if (k == p_Ps) return z;
  return std::exp(z);
}

// dx/dz, at x: turns a gradient in the natural scale into one in the
// search scale.
inline double search_slope(int k, double x) {
  if (k == p_r) return x * (1 - x);
  if (k == p_Ps) return 1;
  return x;
}

}  // namespace zelvo
