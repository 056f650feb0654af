// Rate heterogeneity among sites by a discrete gamma (Yang 1994): a site's
// substitution rate is drawn from a gamma distribution with shape alpha and
// mean 1, cut into K categories of equal probability 1/K, each represented
// by its mean rate (not its median, so that the K rates average exactly 1
// and the mean distance stays the distance).
//
// With cut points b_0 = 0 < b_1 < ... < b_K = infinity, b_k the k/K
// quantile of Gamma(alpha, rate alpha), the mean of category k is
//   r_k = K [P(alpha + 1, alpha b_k) - P(alpha + 1, alpha b_{k-1})],
// P the regularised lower incomplete gamma function, because
// x f(x; alpha, alpha) = f(x; alpha + 1, alpha).
//
// alpha = +infinity (or K = 1) is no variation: every rate is 1.
#pragma once

#include <vector>

namespace zelvo {

// The shapes the category means are computed for; beyond the largest the
// rates differ from 1 by about 1e-6 and the likelihood from that of the
// uniform model by some 1e-15 of itself, so every rate is taken as 1.
constexpr double gamma_shape_smallest = 1e-3;
constexpr double gamma_shape_uniform = 1e12;
constexpr int gamma_categories_most = 64;

// The K category means at shape alpha, rescaled so that they average
// exactly 1. Throws zelvo::gsl_failure when the shape is not positive
// (below gamma_shape_smallest) or the quantiles cannot be computed.
std::vector<double> gamma_category_rates(double alpha, int categories);

// d r_k / d alpha by a central difference of the category means in log
// alpha (relative step 1e-5). The means are smooth in alpha (quantiles and
// incomplete gamma functions of it), so the difference is accurate to
// about 1e-10 of the derivative, which is what a fit needs of a gradient.
std::vector<double> gamma_category_rate_slopes(double alpha, int categories);

}  // namespace zelvo
