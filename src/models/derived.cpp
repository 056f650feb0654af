#include "models/derived.h"

#include "models/link_forms.h"

#include <gsl/gsl_sf_exp.h>
#include <gsl/gsl_sys.h>

#include <cmath>

namespace zelvo {

LinkQuantities link_quantities(double lambda, double mu, double t) {
  LinkQuantities q;
  q.lambda = lambda;
  q.mu = mu;
  const double x = (lambda - mu) * t;
  // log(1 - e^x). For x < 0 (inside the domain) 1 - e^x is -expm1(x), which
  // keeps its digits when (mu - lambda) t is small; formed as 1 - e^x it
  // would lose them (beta came out 1e-4 relative wrong at 1e-9 PAM) and,
  // once e^x rounds to 1, be 0 and its log NaN.
  const double log_one_minus_exp_x =
      x < 0 ? std::log(-gsl_expm1(x)) : gsl_log1p(-std::exp(x));
  q.log_beta = log_one_minus_exp_x - (gsl_log1p(std::exp(x) * (-lambda / mu)) + std::log(mu));
  q.beta = std::exp(q.log_beta);
  q.log_one_minus_lambda_beta = gsl_log1p(-lambda * q.beta);
  q.log_mu_beta = std::log(mu) + q.log_beta;
  q.log_one_minus_ratio = gsl_log1p(-lambda / mu);
  q.E0 = q.log_one_minus_ratio + q.log_one_minus_lambda_beta;
  q.pH = std::exp(-mu * t) * (1 - lambda * q.beta);
  // 1 - e^{-mu t} - mu beta is of order t^2, the difference of two terms of
  // order t: formed directly it is rounding noise at small distances (and
  // can come out negative). link_forms.h writes it without the cancellation.
  q.pN = link_forms(lambda, mu, t).pN;
  // Should rounding still leave it below zero (a negative probability, whose
  // logarithm would make the fragment models NaN), the true value is a
  // positive number below the rounding, so it is taken as 0. With lambda = 0
  // (a birth rate that underflows) it is 0 in exact arithmetic.
  if (q.pN < 0 && mu > 0 && t > 0 && lambda >= 0 && lambda < mu) q.pN = 0;
  q.log_lambda = std::log(lambda);
  q.log_mu = std::log(mu);
  q.log_ratio = q.log_lambda - q.log_mu;
  q.log_lambda_beta = q.log_lambda + q.log_beta;
  return q;
}

double tkf91_birth_rate(double expected_length, double mu) {
  return (expected_length / (expected_length + 1)) * mu;
}

double tkf92_birth_rate(double expected_length, double mu, double r) {
  const double L = expected_length;
  return ((std::sqrt((1 - r) * (L * L) * (1 - r) + r * 4) + ((1 - r) * L - (r + r))) * mu) /
         (((L + 1) + (L + 1)) * (1 - r));
}

FragmentWeights fragment_weights(const LinkQuantities& q, double r) {
  // Kept in exactly this order of operations: the fast and the reference
  // kernels must agree to the last bits.
  FragmentWeights w;
  w.cM = ((1 - r) * q.pH * q.lambda) / q.mu;
  w.cD = ((std::exp(q.log_mu_beta) * (1 - r)) * q.lambda) / q.mu;
  w.cI = (1 - r) * (q.lambda * q.beta);
  w.cN = (((1 - r) * (1 - r)) * q.pN * q.lambda) / q.mu;
  return w;
}

}  // namespace zelvo
