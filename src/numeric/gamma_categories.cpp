#include "numeric/gamma_categories.h"

#include <gsl/gsl_sf_gamma.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "numeric/gsl_errors.h"

namespace zelvo {

namespace {

bool uniform(double alpha, int categories) {
  return categories == 1 || !(alpha < gamma_shape_uniform);
}

void check_arguments(double alpha, int categories) {
  if (!(categories >= 1 && categories <= gamma_categories_most)) {
    throw gsl_failure("the number of rate categories must be from 1 to " +
                      std::to_string(gamma_categories_most));
  }
  if (!(alpha >= gamma_shape_smallest)) {
    throw gsl_failure("the gamma shape must be at least " + std::to_string(gamma_shape_smallest));
  }
}

// P(a, x), the regularised lower incomplete gamma function, through GSL's
// status-returning form so that no error handler is involved.
double lower_gamma_ratio(double a, double x) {
  if (!(x > 0)) return 0;
  if (std::isinf(x)) return 1;
  gsl_sf_result r;
  if (gsl_sf_gamma_inc_P_e(a, x, &r) != GSL_SUCCESS || !std::isfinite(r.val)) {
    throw gsl_failure("incomplete gamma function failed at shape " + std::to_string(a));
  }
  return r.val;
}

// The p quantile of Gamma(a, 1): the x with P(a, x) = p, by Newton's method
// in log x kept inside a shrinking bracket (bisection when a step leaves
// it). GSL's own inverse fails to converge at the small shapes (0.05) and
// the large ones (1e6) a fit or a user may ask for; this one only needs
// P and the density. A quantile too small for a double is 0: its
// category's share of P(a + 1, .) is then below the smallest double too.
double gamma_quantile(double a, double p) {
  // Start: P(a, x) ~ x^a / Gamma(a + 1) for small x; near the mean the
  // normal approximation; take the larger when they disagree.
  const double small_x = (std::log(p) + std::lgamma(a + 1)) / a;
  double lo = -745.0, hi = std::log(std::max(1.0, a) * 64 + 800);
  if (small_x < lo && lower_gamma_ratio(a, std::exp(lo)) >= p) return 0;
  double y = std::min(std::max(small_x, lo), hi);
  if (a > 1) y = std::log(std::max(a + std::sqrt(a) * (2 * p - 1) * 1.2, 1e-300));
  y = std::min(std::max(y, lo), hi);
  for (int i = 0; i < 200; ++i) {
    const double x = std::exp(y);
    const double f = lower_gamma_ratio(a, x) - p;
    if (f == 0) return x;
    if (f < 0) lo = y; else hi = y;
    // dP/dlog x = x^a e^-x / Gamma(a).
    const double slope = std::exp(a * y - x - std::lgamma(a));
    double next = slope > 0 ? y - f / slope : 0.5 * (lo + hi);
    if (!(next > lo && next < hi)) next = 0.5 * (lo + hi);
    if (std::fabs(next - y) <= 1e-15 * std::max(1.0, std::fabs(y))) return std::exp(next);
    y = next;
    if (hi - lo <= 1e-15 * std::max(1.0, std::fabs(y))) break;
  }
  return std::exp(y);
}

}  // namespace

std::vector<double> gamma_category_rates(double alpha, int categories) {
  check_arguments(alpha, categories);
  std::vector<double> rates(categories, 1.0);
  if (uniform(alpha, categories)) return rates;
  const double K = categories;
  double below = 0;  // P(alpha + 1, alpha b_{k-1})
  for (int k = 0; k < categories; ++k) {
    double above = 1;
    if (k + 1 < categories) {
      // The cut point in the scale of Gamma(alpha, 1): alpha b_k.
      const double cut = gamma_quantile(alpha, (k + 1) / K);
      if (!std::isfinite(cut)) throw gsl_failure("gamma quantile not finite");
      above = lower_gamma_ratio(alpha + 1, cut);
    }
    rates[k] = K * (above - below);
    below = above;
  }
  double sum = 0;
  for (double r : rates) sum += r;
  if (!(sum > 0) || !std::isfinite(sum)) throw gsl_failure("gamma category means not finite");
  for (double& r : rates) r *= K / sum;
  return rates;
}

std::vector<double> gamma_category_rate_slopes(double alpha, int categories) {
  check_arguments(alpha, categories);
  std::vector<double> slopes(categories, 0.0);
  if (uniform(alpha, categories)) return slopes;
  constexpr double h = 1e-5;
  const double up = alpha * std::exp(h), down = alpha * std::exp(-h);
  const std::vector<double> ru = gamma_category_rates(up, categories);
  // Below the smallest shape the one-sided difference keeps the slope defined.
  const bool central = down >= gamma_shape_smallest;
  const std::vector<double> rd = gamma_category_rates(central ? down : alpha, categories);
  const double span = central ? up - down : up - alpha;
  for (int k = 0; k < categories; ++k) slopes[k] = (ru[k] - rd[k]) / span;
  return slopes;
}

}  // namespace zelvo
