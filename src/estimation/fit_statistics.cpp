#include "estimation/fit_statistics.h"

#include <algorithm>
#include <cmath>

#include "estimation/fit_engine.h"

namespace zelvo {

bool on_bound(int k, double x, bool lower) {
  const double b = lower ? parameter_lower[k] : parameter_upper[k];
  return std::fabs(x - b) <= 1e-9 * std::max(1.0, std::fabs(b));
}

double hessian_step(int k, double x) {
  if (k == p_r || k == p_Ps) return hessian_relative_step * std::min(x, 1 - x);
  return hessian_relative_step * x;
}

bool invert_positive_definite(std::vector<double> a, std::size_t n,
                              std::vector<double>* inverse) {
  for (std::size_t j = 0; j < n; ++j) {
    double d = a[j * n + j];
    for (std::size_t k = 0; k < j; ++k) d -= a[j * n + k] * a[j * n + k];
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
      for (std::size_t k = std::max(i, j); k < n; ++k) s += li[k * n + i] * li[k * n + j];
      (*inverse)[i * n + j] = s;
    }
  }
  return true;
}

}  // namespace zelvo
