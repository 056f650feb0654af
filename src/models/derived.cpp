#include "models/derived.h"

#include <gsl/gsl_sf_exp.h>
#include <gsl/gsl_sys.h>

#include <cmath>

namespace zelvo {

LinkQuantities link_quantities(double lambda, double mu, double t) {
  LinkQuantities q;
  q.lambda = lambda;
  q.mu = mu;
  const double x = (lambda - mu) * t;
  // log(1 - e^x). When (mu - lambda) t is below the rounding of 1, e^x is
  // exactly 1 and GSL's log1p(-1) is NaN (it divides 0 by 0), although beta
  // is then simply about t; expm1 keeps the digits there.
  const double log_one_minus_exp_x =
      std::exp(x) == 1 && x < 0 ? std::log(-gsl_expm1(x)) : gsl_log1p(-std::exp(x));
  q.log_beta = log_one_minus_exp_x - (gsl_log1p(std::exp(x) * (-lambda / mu)) + std::log(mu));
  q.beta = std::exp(q.log_beta);
  q.log_one_minus_lambda_beta = gsl_log1p(-lambda * q.beta);
  q.log_mu_beta = std::log(mu) + q.log_beta;
  q.log_one_minus_ratio = gsl_log1p(-lambda / mu);
  q.E0 = q.log_one_minus_ratio + q.log_one_minus_lambda_beta;
  q.pH = std::exp(-mu * t) * (1 - lambda * q.beta);
  q.pN = (1 - lambda * q.beta) * (-gsl_expm1(-mu * t) - mu * q.beta);
  // For mu t far below 1, 1 - e^{-mu t} and mu beta agree to within
  // (mu t)^2 and their difference can round below zero: a negative
  // probability, whose logarithm would make the fragment models NaN. The true
  // value is a positive number below the rounding, so it is taken as 0.
  // With lambda = 0 (a birth rate that underflows) the two are equal in
  // exact arithmetic, and the same holds.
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
