// The distance alone by a safeguarded Newton method on exact first and
// second derivatives, in the logarithm of the distance: the likelihood of a
// pair is close to quadratic there, so a handful of steps reach the
// optimum. A step is capped at a factor e^2, it moves against the gradient
// where the curvature is not positive, and it is halved until the
// likelihood does not get worse. An iterate on an end of the range whose
// gradient points out of it ends the search there, as the end of the
// range is then the estimate. When no step helps the caller falls back to
// Brent's method.
#pragma once

#include <functional>

#include "estimation/brent_search.h"

namespace zelvo {

struct DistanceDerivatives {
  double value;   // negative log-likelihood
  double first;   // its derivative in the distance
  double second;  // its second derivative
};

struct NewtonOutcome {
  double estimate;
  DistanceDerivatives at;  // at the estimate
  int iterations;
  bool converged;  // false: the caller should fall back to Brent's method
  RangeEnd at_end;
};

NewtonOutcome newton_distance(const std::function<DistanceDerivatives(double)>& evaluate,
                              double start, double lower, double upper,
                              const std::function<void()>& between_iterations);

}  // namespace zelvo
