/*
 * Minimises a function over [lower, upper], iterating on u = log d. Each iteration first tests the
 * current point for convergence, then tries ever shorter steps until one is accepted. Inside the
 * loop u, d and at change together, on acceptance. Running out of iterations or halvings returns
 * the last accepted point with converged false.
 */
#include "estimation/newton_distance.h"

#include <algorithm>
#include <cmath>

namespace zelvo {

namespace {

constexpr int max_iterations = 40;
constexpr double max_step = 2.0;         // in log distance
constexpr double step_tolerance = 1e-8;  // relative change of the distance
constexpr int max_halvings = 30;

bool finite(const DistanceDerivatives& d) {
  return std::isfinite(d.value) && std::isfinite(d.first) && std::isfinite(d.second);
}

}  // namespace

NewtonOutcome newton_distance(const std::function<DistanceDerivatives(double)>& evaluate,
                              double start, double lower, double upper,
                              const std::function<void()>& between_iterations) {
  const double u_lower = std::log(lower), u_upper = std::log(upper);
  double u = std::log(std::min(std::max(start, lower), upper));
  double d = std::exp(u);
  DistanceDerivatives at = evaluate(d);
  NewtonOutcome out{d, at, 0, false, RangeEnd::none};
  if (!finite(at)) return out;
  for (int iteration = 1; iteration <= max_iterations; ++iteration) {
    if (between_iterations) between_iterations();
    out.iterations = iteration;
    // Derivatives in u = log d.
    const double g = d * at.first;
    const double h = d * d * at.second + d * at.first;
    const bool on_lower = u <= u_lower, on_upper = u >= u_upper;
    // At the lower end g >= 0 means the value does not fall into the range; the upper end mirrors
    // this.
    if ((on_lower && g >= 0) || (on_upper && g <= 0)) {
      out.at_end = on_lower ? RangeEnd::lower : RangeEnd::upper;
      out.estimate = on_lower ? lower : upper;
      out.at = at;
      out.converged = true;
      return out;
    }
    double step = h > 0 ? -g / h : (g > 0 ? -1.0 : 1.0);
    // With g = 6 and h = 2 the step -3 becomes -2, multiplying the distance by about 0.135.
    step = std::max(-max_step, std::min(max_step, step));
    // A Newton step this small leaves an error of its square: converged.
    if (h > 0 && std::fabs(step) < step_tolerance) {
      out.converged = true;
      return out;
    }
    bool accepted = false;
    for (int k = 0; k < max_halvings; ++k, step *= 0.5) {
      const double u_next = std::min(std::max(u + step, u_lower), u_upper);
      // Clamping or rounding left u unchanged, so further halving could not move it either.
      if (u_next == u) break;
      // exp(log(x)) may round past x, so an end is passed exactly.
      const double d_next = u_next == u_lower ? lower : u_next == u_upper ? upper : std::exp(u_next);
      const DistanceDerivatives next = evaluate(d_next);
      // The relative slack keeps rounding noise near the optimum from rejecting a good step.
      if (finite(next) && next.value <= at.value + 1e-13 * std::fabs(at.value)) {
        u = u_next;
        d = d_next;
        at = next;
        accepted = true;
        break;
      }
    }
    out.estimate = d;
    out.at = at;
    if (!accepted) return out;  // no step helps: not converged
  }
  return out;
}

}  // namespace zelvo
