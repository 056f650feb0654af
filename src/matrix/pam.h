// The one-unit PAM matrix raised to a real distance t through its eigen
// decomposition: P(t) = Re(V diag(lambda_i^t) V^-1), in complex arithmetic
// because a real non-symmetric matrix may have complex eigenpairs. The
// decomposition depends only on the one-unit matrix, so an estimator makes it
// once and powers it at every candidate distance without allocating.
//
// The substitution models of proteins are reversible: with pi the stationary
// vector and D = diag(pi), pi_i P_ij = pi_j P_ji, so S = D^1/2 P D^-1/2 is
// symmetric, S = U diag(l) U^T with real l and orthonormal U, and
// P(t) = (D^-1/2 U) diag(l^t) (U^T D^1/2). That is real arithmetic, half the
// products' cost and no inversion. The decomposition takes that path when the
// one-unit matrix is reversible to within rounding and every eigenvalue is
// positive (so that every real power is real); any other matrix keeps the
// complex path and its realness check. Reversibility is judged from the
// matrix alone, against its own stationary vector: the power depends on
// nothing else, and so PAMn, which has no frequencies, takes the same path as
// every caller that has them.
#pragma once

#include <gsl/gsl_complex.h>
#include <gsl/gsl_matrix.h>

#include <cstddef>
#include <initializer_list>
#include <utility>
#include <vector>

#include "numeric/gsl_ptr.h"

namespace zelvo {

// Entries of V D V^-1 must be real to within this magnitude.
constexpr double pam_realness_tolerance = 1e-12;

// Largest |S_ij - S_ji| of S = D^1/2 P D^-1/2 that is still rounding. The
// bundled models, exponentials of reversible generators, come to a few
// 1e-15; a matrix rounded to a handful of printed digits is far above it and
// keeps the complex path, whose numbers do not assume the symmetry.
constexpr double pam_reversibility_tolerance = 1e-13;

// The real path needs every eigenvalue above this fraction of the largest.
constexpr double pam_smallest_eigenvalue_ratio = 1e-6;

struct PamDecomposition {
  std::size_t n = 0;
  // The real path: when set, only the members below up to the complex ones
  // are filled.
  bool reversible = false;
  vector_ptr real_eigenvalues;  // of S, in decreasing order, all positive
  std::vector<double> real_logs;  // their logarithms, which every power reads
  matrix_ptr left;              // D^-1/2 U
  matrix_ptr right;             // U^T D^1/2
  matrix_ptr scaled_left;       // working: left diag(weights)
  matrix_ptr real_product;      // working: scaled_left right
  // The complex path.
  cvector_ptr eigenvalues;  // sorted by decreasing modulus
  cmatrix_ptr V;            // eigenvectors, column i for eigenvalue i
  cmatrix_ptr V_inverse;
  // Working storage of one power, reused between calls.
  cmatrix_ptr D;  // diagonal of powered eigenvalues; off-diagonal stays 0
  cmatrix_ptr VD;
  cmatrix_ptr product;
};

// Decomposes `one_unit` into `out`, on the real path when it is valid. Returns a GSL status;
// failures (not square, empty, allocation, eigen solver) are also reported through GSL's error
// handler.
int decompose_pam(const gsl_matrix* one_unit, PamDecomposition* out);

// A copy of `from` with working storage of its own: what a second user of
// the same matrix needs instead of decomposing it again (every power writes
// the working members, so two threads cannot share one decomposition).
void copy_pam_decomposition(const PamDecomposition& from, PamDecomposition* to);

// The complex path whatever the matrix: what decompose_pam falls back to,
// kept callable so that the two paths can be set side by side.
int decompose_pam_complex(const gsl_matrix* one_unit, PamDecomposition* out);

// l^distance - 1 for one eigenvalue l, computed without cancellation when
// the power is close to 1.
gsl_complex eigenvalue_power_minus_one(gsl_complex eigenvalue, double distance);

// Writes the leading n x n block of `out` with the power at `distance`.
// When some entry is not real within the tolerance (or, on the real path,
// not finite, as at a NaN distance) the whole block is NaN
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
