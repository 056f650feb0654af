// Objectives run inside GSL's minimisers, whose C frames a C++ exception
// must not cross. An objective therefore evaluates through objective_value:
// any failure (an exception, or a GSL error such as a matrix power that is
// not real) is recorded, the minimiser sees NaN, and the driver, back in
// C++ after the iteration, raises the recorded failure.
#pragma once

#include <gsl/gsl_vector.h>

#include <cmath>

#include "numeric/gsl_errors.h"

namespace zelvo {

// Set when an objective failed since the last take_objective_failure().
bool objective_failed();
void mark_objective_failure();
void clear_objective_failure();

template <class F>
double objective_value(F&& compute) {
  const bool was_pending = gsl_error_pending();
  const double value = nan_on_exception(compute);
  if (!was_pending && gsl_error_pending()) mark_objective_failure();
  return value;
}

// A point outside the model's domain: a coordinate that is not a positive
// finite number. NaN must never reach the likelihood (gsl_vector_ispos lets
// it through), so this test replaces it.
inline bool outside_positive_domain(const gsl_vector* x) {
  for (size_t i = 0; i < x->size; ++i) {
    const double v = gsl_vector_get(x, i);
    if (!(v > 0) || !std::isfinite(v)) return true;
  }
  return false;
}

// TKF92's parameter vector (distance, mu, r) also needs r < 1, where the
// likelihood is NaN otherwise.
inline bool outside_tkf92_domain(const gsl_vector* x) {
  return outside_positive_domain(x) || !(gsl_vector_get(x, 2) < 1);
}

// TKF92HG's (distance, mu, r, Ps, Kf) also needs Ps <= 1.
inline bool outside_tkf92hg_domain(const gsl_vector* x) {
  return outside_tkf92_domain(x) || gsl_vector_get(x, 3) > 1;
}

}  // namespace zelvo
