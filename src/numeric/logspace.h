// Log-space arithmetic shared by the pair models. A log-space value is the
// natural log of a probability; -infinity is probability 0.
#pragma once

#include <cmath>
#include <initializer_list>
#include <limits>

namespace zelvo {

constexpr double neg_inf = -std::numeric_limits<double>::infinity();
constexpr double pos_inf = std::numeric_limits<double>::infinity();

inline bool is_finite(double x) { return std::isfinite(x); }

// The pivot of a log-sum-exp: start with the first operand and let each
// later one replace it unless the pivot is strictly greater. Ties and NaN
// therefore take the later operand.
inline double lse_pivot(std::initializer_list<double> xs) {
  auto it = xs.begin();
  double p = *it;
  for (++it; it != xs.end(); ++it) {
    if (!(p > *it)) p = *it;
  }
  return p;
}

// Sum of exp(x - p) over the operands.
inline double lse_sum(std::initializer_list<double> xs, double p) {
  double s = 0;
  for (double x : xs) s += std::exp(x - p);
  return s;
}

// The pivot is -infinity only when no operand is a probability above 0 (or
// NaN came before the last -infinity): the sum is then probability 0, or
// NaN if a NaN was among the operands. Without this the differences
// -inf - -inf would make every impossible cell NaN.
inline bool lse_all_impossible(std::initializer_list<double> xs, double p,
                               double* value) {
  if (p != neg_inf) return false;
  *value = neg_inf;
  for (double x : xs) {
    if (std::isnan(x)) *value = x;
  }
  return true;
}

inline double lse(std::initializer_list<double> xs) {
  const double p = lse_pivot(xs);
  double value;
  if (lse_all_impossible(xs, p, &value)) return value;
  return p + std::log(lse_sum(xs, p));
}

}  // namespace zelvo
