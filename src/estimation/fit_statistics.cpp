/*
 * Converts the free parameters between a ModelPoint and the packed vector a search runs on, and
 * supplies the bound tests, steps and matrix inverse used at the estimate. Entry i of a packed
 * vector belongs to parameter free[i], so one search needs the same list, in the same order,
 * throughout. The functions keep no state between calls.
 */
#include "estimation/fit_statistics.h"

#include <algorithm>
#include <cmath>

#include "estimation/fit_engine.h"
#include "estimation/search_scale.h"

namespace zelvo {

ModelPoint from_search_point(const ModelPoint& base, const std::vector<int>& free,
                             const double* z) {
  ModelPoint x = base;
  for (std::size_t i = 0; i < free.size(); ++i) {
    const int k = free[i];
    // Rounding on the way back from the search scale can land just outside the domain, hence the
    // clamp.
    x.values[k] = std::min(std::max(from_search(k, z[i]), parameter_lower[k]),
                           parameter_upper[k]);
  }
  return x;
}

std::vector<double> to_search_point(const std::vector<int>& free, const ModelPoint& x) {
  std::vector<double> z(free.size());
  for (std::size_t i = 0; i < free.size(); ++i) z[i] = to_search(free[i], x.values[free[i]]);
  return z;
}

void search_box(const std::vector<int>& free, std::vector<double>* lower,
                std::vector<double>* upper) {
  for (int k : free) {
    lower->push_back(to_search(k, parameter_lower[k]));
    upper->push_back(to_search(k, parameter_upper[k]));
  }
}

void snap_to_bounds(const std::vector<int>& free, ModelPoint* x) {
  for (int k : free) {
    double& v = x->values[k];
    if (on_bound(k, v, true)) v = parameter_lower[k];
    if (on_bound(k, v, false)) v = parameter_upper[k];
  }
}

bool on_bound(int k, double x, bool lower) {
  const double b = lower ? parameter_lower[k] : parameter_upper[k];
  // The tolerance is absolute for bounds up to 1 in size: mu counts as on its lower bound 1e-10 up
  // to 1.1e-9, the distance on 2000 within 2e-6.
  return std::fabs(x - b) <= 1e-9 * std::max(1.0, std::fabs(b));
}

double hessian_step(int k, double x) {
  // At 0.9 the step is 1e-5, so both sides stay inside (0, 1); at exactly 0 or 1 it is zero and
  // cannot be divided by.
  if (k == p_r || k == p_Ps) return hessian_relative_step * std::min(x, 1 - x);
  return hessian_relative_step * x;
}

bool invert_positive_definite(std::vector<double> a, std::size_t n,
                              std::vector<double>* inverse) {
  for (std::size_t j = 0; j < n; ++j) {
    double d = a[j * n + j];
    for (std::size_t k = 0; k < j; ++k) d -= a[j * n + k] * a[j * n + k];
    // Written as a negation so that a NaN pivot fails too.
    if (!(d > 0) || !std::isfinite(d)) return false;
    const double l = std::sqrt(d);
    a[j * n + j] = l;
    for (std::size_t i = j + 1; i < n; ++i) {
      double s = a[i * n + j];
      for (std::size_t k = 0; k < j; ++k) s -= a[i * n + k] * a[j * n + k];
      a[i * n + j] = s / l;
    }
  }
  // L^-1 by forward substitution, then a^-1 = L^-T L^-1.
  std::vector<double> li(n * n, 0.0);
  for (std::size_t c = 0; c < n; ++c) {
    for (std::size_t i = c; i < n; ++i) {
      double s = i == c ? 1.0 : 0.0;
      for (std::size_t k = c; k < i; ++k) s -= a[i * n + k] * li[k * n + c];
      li[i * n + c] = s / a[i * n + i];
    }
  }
  inverse->assign(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      double s = 0;
      // Both factors are zero above row max(i, j), as li is lower triangular.
      for (std::size_t k = std::max(i, j); k < n; ++k) s += li[k * n + i] * li[k * n + j];
      (*inverse)[i * n + j] = s;
    }
  }
  return true;
}

}  // namespace zelvo
