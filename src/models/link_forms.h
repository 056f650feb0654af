// The link quantities of derived.h as probabilities, written once over any
// number type (numeric/dual.h), so that a gradient is carried through the
// same formulas that give the values. At distance t, with x = (lambda - mu) t:
//   beta = (1 - e^x) / (mu - lambda e^x),
//   pH   = e^{-mu t} (1 - lambda beta),
//   pN   = (1 - lambda beta)(1 - e^{-mu t} - mu beta),
//   E0   = (1 - lambda/mu)(1 - lambda beta).
// Each is in a form that keeps its digits at small t: 1 - e^x as -expm1(x),
// and 1 - e^{-mu t} - mu beta, which is of order t^2 and the difference of
// terms of order t, as
//   (mu phi((mu - lambda) t) - (mu - lambda) phi(mu t) + lambda a b) / (mu - lambda e^x)
// with phi(s) = e^{-s} - 1 + s, a = 1 - e^{-mu t} and b = 1 - e^x (expand
// the numerator (1 - e^{-mu t})(mu - lambda e^x) - mu (1 - e^x) to see it).
#pragma once

#include "numeric/dual.h"

#include <cmath>

namespace zelvo {

template <class N>
struct LinkForms {
  N lambda, mu;
  N ratio;  // lambda / mu
  N beta, lambda_beta, mu_beta;
  N one_minus_lambda_beta;
  N pH, pN, E0;
};

template <class N>
LinkForms<N> link_forms(const N& lambda, const N& mu, const N& t) {
  LinkForms<N> q;
  q.lambda = lambda;
  q.mu = mu;
  q.ratio = lambda / mu;
  const N rate_gap = mu - lambda;  // mu - lambda > 0 inside the domain
  const N b = -expm1_of(-(rate_gap * t));
  const N denominator = rate_gap + lambda * b;  // mu - lambda e^x
  q.beta = b / denominator;
  q.lambda_beta = lambda * q.beta;
  q.mu_beta = mu * q.beta;
  q.one_minus_lambda_beta = 1.0 - q.lambda_beta;
  const N mu_t = mu * t;
  const N e_mu_t = exp_of(-mu_t);
  // The small-t form below cancels terms of order (mu - lambda) mu t, so
  // past a few mean lifetimes it loses digits in proportion to mu t (at
  // mu t = 1e16 it is pure rounding, and the likelihood came out above 1).
  // There the same numerator is written without that cancellation,
  //   (mu - lambda) e^x - mu e^{-mu t} + lambda e^{-mu t} e^x,
  // whose only cancelling term is mu e^{-mu t}. Each form is taken where its
  // cancelling term is the smaller.
  const double mu_t_value = value_of(mu_t);
  const bool long_lived = value_of(mu) * value_of(e_mu_t) <
                          value_of(rate_gap) * (std::expm1(-mu_t_value) + mu_t_value);
  N survivors_gap;
  if (long_lived) {
    const N e_x = exp_of(-(rate_gap * t));
    survivors_gap = (rate_gap * e_x - mu * e_mu_t + lambda * e_mu_t * e_x) / denominator;
  } else {
    const N a = -expm1_of(-mu_t);
    survivors_gap = (mu * exp_minus_one_plus_of(rate_gap * t) -
                     rate_gap * exp_minus_one_plus_of(mu_t) + lambda * a * b) /
                    denominator;
  }
  q.pH = e_mu_t * q.one_minus_lambda_beta;
  q.pN = q.one_minus_lambda_beta * survivors_gap;
  q.E0 = (1.0 - q.ratio) * q.one_minus_lambda_beta;
  return q;
}

// TKF91: lambda = mu L / (L + 1).
template <class N>
N tkf91_birth_rate_of(double expected_length, const N& mu) {
  return mu * (expected_length / (expected_length + 1));
}

// TKF92: the birth rate that keeps the expected length at L with fragments
// continuing with probability r (the formula of derived.cpp).
template <class N>
N tkf92_birth_rate_of(double expected_length, const N& mu, const N& r) {
  const double L = expected_length;
  const N keep = 1.0 - r;
  return ((sqrt_of(keep * (L * L) * keep + r * 4.0) + (keep * L - (r + r))) * mu) /
         (keep * ((L + 1) + (L + 1)));
}

// The fragment models' step weights (fragment_steps.h) as probabilities.
template <class N>
struct FragmentForms {
  LinkForms<N> q;
  N r, rr;
  N cM, cD, cI, cN;
  // A further residue alone on a boundary line: the fragment continues (r)
  // or another opens ((1 - r) lambda beta).
  N extend;
  // D(1, 0) / pi(a_1) and I(0, 1) / pi(b_1).
  N first_deletion, first_insertion;
};

template <class N>
FragmentForms<N> fragment_forms(double expected_length, const N& mu, const N& r, const N& t) {
  FragmentForms<N> f;
  f.q = link_forms(tkf92_birth_rate_of(expected_length, mu, r), mu, t);
  const LinkForms<N>& q = f.q;
  const N keep = 1.0 - r;
  f.r = r;
  f.rr = r * r;
  f.cM = keep * q.pH * q.ratio;
  f.cD = keep * q.lambda_beta;
  f.cI = keep * q.lambda_beta;
  f.cN = keep * keep * q.pN * q.ratio;
  f.extend = r + keep * q.lambda_beta;
  f.first_deletion = (1.0 - q.ratio) * q.ratio * keep * q.one_minus_lambda_beta * q.mu_beta;
  f.first_insertion = keep * (1.0 - q.ratio) * q.lambda * q.one_minus_lambda_beta * q.beta;
  return f;
}

}  // namespace zelvo
