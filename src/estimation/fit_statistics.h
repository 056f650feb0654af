// What the single and pairwise fits (fit_engine) and the shared fit
// (shared_fit) have in common, written once: where their searches start,
// the box of the free parameters in the search scale, and the statistics
// at the estimate (whether it is on its bound, the step of the
// finite-difference Hessian, the inverse of the curvature where it is
// positive definite).
#pragma once

#include <cstddef>
#include <vector>

#include "models/pair_evaluator.h"

namespace zelvo {

// Where a search starts for the parameters it estimates (distance, mu, r,
// Ps, Kf, gamma shape), unless a better start is known: a gamma shape of 1,
// exponentially distributed rates, is midway in log scale between nearly
// invariant sites and nearly equal rates. mu, which sets the scale of the
// indel part, is searched over start_mu_grid first (the likelihood is cheap
// to compare at a few values).
constexpr double start_values[max_parameters] = {100.0, 0.01, 0.5, 0.5, 2.0, 1.0};
constexpr double start_mu_grid[] = {1e-4, 1e-3, 1e-2, 1e-1};

// The point with the free parameters (indices `free`) at z in the search
// scale, clamped to their domain, and the others as in `base`.
ModelPoint from_search_point(const ModelPoint& base, const std::vector<int>& free,
                             const double* z);
// The free parameters of x in the search scale.
std::vector<double> to_search_point(const std::vector<int>& free, const ModelPoint& x);
// The domain of the free parameters in the search scale, appended to
// `lower` and `upper`.
void search_box(const std::vector<int>& free, std::vector<double>* lower,
                std::vector<double>* upper);
// Each free parameter of x within 1e-9 of a bound (on_bound) set to the
// bound exactly, not its image through the search scale and back.
void snap_to_bounds(const std::vector<int>& free, ModelPoint* x);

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
