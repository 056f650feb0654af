// A quasi-Newton minimiser inside a box, for the joint fits: BFGS on the
// free coordinates with a projected backtracking line search. A coordinate
// at a bound whose gradient points out of the box is held there (it is
// "active"), and convergence means a small projected gradient: every free
// partial derivative near 0 and every active one pointing outwards. The
// box is in the search scale (the fit engine's log and logit scales), so
// a fit that runs to the edge of a parameter's domain stops on it and says
// so instead of creeping towards it.
#pragma once

#include <functional>
#include <vector>

namespace zelvo {

struct BoxProblem {
  std::vector<double> lower, upper;  // n bounds in the search scale
  // The objective at z; +infinity outside its domain.
  std::function<double(const double* z)> value;
  // The objective and its gradient at z.
  std::function<double(const double* z, double* gradient)> value_gradient;
  // Called between iterations; may throw to stop (an interrupt).
  std::function<void()> between_iterations;
};

struct BoxOptions {
  int max_iterations = 200;
  double gradient_tolerance = 1e-5;  // on the projected gradient, sup norm
};

enum class BoxStatus { converged, iteration_limit, no_progress, not_finite };

struct BoxOutcome {
  std::vector<double> z;
  std::vector<double> gradient;
  double value;
  int iterations;
  BoxStatus status;
  // The inverse Hessian approximation at z (n x n, by rows) and whether it
  // was learnt (false: still the starting scaled identity), so that a
  // search stopped by its iteration limit can go on where it stopped.
  std::vector<double> inverse_hessian;
  bool curvature_learnt = false;
};

// Whether z_i sits on a bound that its gradient presses against.
bool held_at_bound(const BoxProblem& problem, const std::vector<double>& z,
                   const std::vector<double>& gradient, std::size_t i);

double projected_gradient_norm(const BoxProblem& problem, const std::vector<double>& z,
                               const std::vector<double>& gradient);

BoxOutcome minimise_in_box(const BoxProblem& problem, std::vector<double> start,
                           const BoxOptions& options);

// Goes on from where an earlier search over the same problem stopped (its
// limit of iterations reached): from its point, value, gradient and learnt
// curvature, without evaluating the start again or learning the curvature
// anew. `options.max_iterations` counts the iterations of this part only.
BoxOutcome continue_in_box(const BoxProblem& problem, const BoxOutcome& from,
                           const BoxOptions& options);

}  // namespace zelvo
