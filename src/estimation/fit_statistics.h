// The statistics of a fit at its estimate, written once for the single and
// pairwise fits (fit_engine) and the shared fit (shared_fit): whether an
// estimate is on its bound, the step of the finite-difference Hessian, and
// the inverse of the curvature where it is positive definite.
#pragma once

#include <cstddef>
#include <vector>

namespace zelvo {

// The Hessian's central differences of the gradient step this share of the
// parameter (of its distance to 0 or 1 for r and Ps).
constexpr double hessian_relative_step = 1e-4;

// Whether parameter k at x is on its lower (upper) bound of parameter_lower
// (parameter_upper), to a relative 1e-9.
bool on_bound(int k, double x, bool lower);

// The finite-difference step of parameter k at x.
double hessian_step(int k, double x);

// The inverse of the symmetric matrix a (n x n, row-major) through its
// Cholesky factor; false, leaving `inverse` alone, when a is not positive
// definite.
bool invert_positive_definite(std::vector<double> a, std::size_t n,
                              std::vector<double>* inverse);

}  // namespace zelvo
