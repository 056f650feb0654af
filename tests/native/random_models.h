// Random substitution models for the native tests: a one-unit matrix made
// as PAM 1 is, P = exp(Q) for a reversible rate matrix Q with
// Q(a, b) = pi(b) s(a, b) off the diagonal, s symmetric, and about 1% change
// per unit. Its eigenvalues are real and positive, and its powers are
// substitution matrices at every distance.
#ifndef ZELVO_TESTS_RANDOM_MODELS_H
#define ZELVO_TESTS_RANDOM_MODELS_H

#include <gsl/gsl_blas.h>

#include <random>
#include <utility>

#include "numeric/gsl_ptr.h"

namespace test_models {

constexpr int kAlphabet = 20;

struct Model {
  zelvo::matrix_ptr one_unit;
  zelvo::vector_ptr pi;
};

inline Model reversible_model(std::mt19937& rng) {
  std::uniform_real_distribution<double> u(0, 1);
  const int n = kAlphabet;
  Model m{zelvo::make_matrix(n, n), zelvo::make_vector(n)};
  double total = 0;
  for (int a = 0; a < n; ++a) {
    const double v = 0.2 + u(rng);
    gsl_vector_set(m.pi.get(), a, v);
    total += v;
  }
  gsl_vector_scale(m.pi.get(), 1 / total);
  zelvo::matrix_ptr Q = zelvo::make_matrix(n, n);
  gsl_matrix_set_zero(Q.get());
  for (int a = 0; a < n; ++a) {
    for (int b = 0; b < a; ++b) {
      const double s = 0.02 * u(rng);
      gsl_matrix_set(Q.get(), a, b, gsl_vector_get(m.pi.get(), b) * s);
      gsl_matrix_set(Q.get(), b, a, gsl_vector_get(m.pi.get(), a) * s);
    }
  }
  for (int a = 0; a < n; ++a) {
    double row = 0;
    for (int b = 0; b < n; ++b) row += gsl_matrix_get(Q.get(), a, b);
    gsl_matrix_set(Q.get(), a, a, -row);
  }
  // exp(Q) by its series: sum of Q^k / k!, 25 terms for |Q| ~ 0.02.
  zelvo::matrix_ptr term = zelvo::make_matrix(n, n), next = zelvo::make_matrix(n, n);
  gsl_matrix_set_identity(term.get());
  gsl_matrix_set_identity(m.one_unit.get());
  for (int k = 1; k <= 25; ++k) {
    gsl_blas_dgemm(CblasNoTrans, CblasNoTrans, 1.0 / k, term.get(), Q.get(), 0.0, next.get());
    std::swap(term, next);
    gsl_matrix_add(m.one_unit.get(), term.get());
  }
  return m;
}

}  // namespace test_models

#endif
