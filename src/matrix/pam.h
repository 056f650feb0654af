// The one-unit PAM matrix raised to a real distance t through its eigen
// decomposition: P(t) = Re(V diag(lambda_i^t) V^-1), in complex arithmetic
// because a real non-symmetric matrix may have complex eigenpairs. The
// decomposition depends only on the one-unit matrix, so an estimator makes it
// once and powers it at every candidate distance without allocating.
#pragma once

#include <gsl/gsl_complex.h>
#include <gsl/gsl_matrix.h>

#include <cstddef>
#include <initializer_list>
#include <utility>

#include "numeric/gsl_ptr.h"

namespace zelvo {

// Entries of V D V^-1 must be real to within this magnitude.
constexpr double pam_realness_tolerance = 1e-12;

struct PamDecomposition {
  std::size_t n = 0;
  cvector_ptr eigenvalues;  // sorted by decreasing modulus
  cmatrix_ptr V;            // eigenvectors, column i for eigenvalue i
  cmatrix_ptr V_inverse;
  // Working storage of one power, reused between calls.
  cmatrix_ptr D;  // diagonal of powered eigenvalues; off-diagonal stays 0
  cmatrix_ptr VD;
  cmatrix_ptr product;
};

// Decomposes `one_unit` into `out`. Returns a GSL status; failures (not
// square, empty, allocation, eigen solver) are also reported through GSL's
// error handler.
int decompose_pam(const gsl_matrix* one_unit, PamDecomposition* out);

// l^distance - 1 for one eigenvalue l, computed without cancellation when
// the power is close to 1.
gsl_complex eigenvalue_power_minus_one(gsl_complex eigenvalue, double distance);

// Writes the leading n x n block of `out` with the power at `distance`.
// When some entry is not real within the tolerance the whole block is NaN
// and the failure, naming the distance, goes through GSL's error handler
// with GSL_EDOM. Returns a GSL status.
int power_pam(PamDecomposition* pam, double distance, gsl_matrix* out);

// The derivatives of the power in the distance, from the same
// decomposition: P'(t) = Re(V diag(log(l_i) l_i^t) V^-1) into `first` and,
// when `second` is not null, P''(t) = Re(V diag(log(l_i)^2 l_i^t) V^-1). A
// zero eigenvalue contributes 0 at every positive distance. Uses the
// decomposition's working storage (as power_pam does). Returns a GSL status.
int power_pam_derivatives(PamDecomposition* pam, double distance, gsl_matrix* first,
                          gsl_matrix* second);

// Sets the leading n x n block to NaN, the value of a failed power.
void fill_nan_block(gsl_matrix* out, std::size_t n);

// The one-unit matrix decomposed once and raised to each (distance, output)
// in turn: what the exported PAMn does for each. Throws zelvo::gsl_failure.
void pam_powers_or_throw(const gsl_matrix* one_unit,
                         std::initializer_list<std::pair<double, gsl_matrix*>> powers);

inline void pam_power_or_throw(const gsl_matrix* one_unit, double distance, gsl_matrix* out) {
  pam_powers_or_throw(one_unit, {{distance, out}});
}

}  // namespace zelvo
