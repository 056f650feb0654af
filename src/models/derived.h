// Quantities of the TKF link process that every pair model derives from its
// parameters once per evaluation. A link of the process (a residue, or in
// TKF92 a fragment, with the gap behind it) at distance t:
//   beta  = (1 - e^{(lambda-mu)t}) / (mu - lambda e^{(lambda-mu)t}),
//   survives with descendants:          pH = e^{-mu t}(1 - lambda beta),
//   dies, leaving new residues:         pN = (1 - lambda beta)(1 - e^{-mu t} - mu beta),
//   dies without descendants:           mu beta,
//   each further inserted residue:      lambda beta,
// and two empty sequences have log-probability
//   E0 = log(1 - lambda/mu) + log(1 - lambda beta).
#pragma once

namespace zelvo {

struct LinkQuantities {
  double lambda;
  double mu;
  double log_lambda;
  double log_mu;
  double beta;
  double log_beta;
  double log_one_minus_lambda_beta;  // log(1 - lambda beta)
  double log_mu_beta;                // log(mu beta)
  double log_one_minus_ratio;        // log(1 - lambda/mu)
  double E0;
  double pH;
  double pN;
  double log_ratio;        // log(lambda/mu)
  double log_lambda_beta;  // log(lambda beta)
};

// The link quantities for birth rate lambda, death rate mu and distance t,
// each in the numerically careful form (log1p, expm1) the models use.
LinkQuantities link_quantities(double lambda, double mu, double t);

// TKF91: lambda = mu L / (L + 1), so that the expected length is L.
double tkf91_birth_rate(double expected_length, double mu);

// TKF92 fragments continue with probability r; the birth rate that keeps the
// expected sequence length at L.
double tkf92_birth_rate(double expected_length, double mu, double r);

// The fragment-model weights of opening a new fragment after the current
// one closes (factor 1 - r).
struct FragmentWeights {
  double cM;  // the new fragment survives
  double cD;  // the new fragment is deleted without descendants
  double cI;  // a new inserted fragment
  double cN;  // the new fragment is lost and new residues take its place
};

FragmentWeights fragment_weights(const LinkQuantities& q, double r);

}  // namespace zelvo
