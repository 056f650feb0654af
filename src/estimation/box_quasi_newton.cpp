#include "estimation/box_quasi_newton.h"

#include <algorithm>
#include <cmath>

namespace zelvo {

namespace {

// Largest step of one iteration, in the search scale: e^3 in a rate.
constexpr double max_step = 3.0;
constexpr double armijo = 1e-4;
constexpr double backtrack = 0.25;
constexpr int max_backtracks = 40;
// A step that lowers the objective by less than this share of it, with the
// projected gradient below settled_gradient times the tolerance, ends the
// search (see minimise_in_box).
constexpr double settled_change = 1e-12;
constexpr double settled_gradient = 10.0;

bool on_lower(const BoxProblem& p, const std::vector<double>& z, std::size_t i) {
  return z[i] <= p.lower[i] + 1e-12 * (1 + std::fabs(p.lower[i]));
}
bool on_upper(const BoxProblem& p, const std::vector<double>& z, std::size_t i) {
  return z[i] >= p.upper[i] - 1e-12 * (1 + std::fabs(p.upper[i]));
}

void clamp(const BoxProblem& p, std::vector<double>& z) {
  for (std::size_t i = 0; i < z.size(); ++i) z[i] = std::min(std::max(z[i], p.lower[i]), p.upper[i]);
}

using Matrix = std::vector<std::vector<double>>;

Matrix identity(std::size_t n, double scale) {
  Matrix m(n, std::vector<double>(n, 0.0));
  for (std::size_t i = 0; i < n; ++i) m[i][i] = scale;
  return m;
}

// H <- (I - rho s y') H (I - rho y s') + rho s s', the BFGS update of the
// inverse Hessian approximation.
void bfgs_update(Matrix& H, const std::vector<double>& s, const std::vector<double>& y) {
  const std::size_t n = s.size();
  double sy = 0;
  for (std::size_t i = 0; i < n; ++i) sy += s[i] * y[i];
  const double rho = 1 / sy;
  std::vector<double> Hy(n, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j) Hy[i] += H[i][j] * y[j];
  double yHy = 0;
  for (std::size_t i = 0; i < n; ++i) yHy += y[i] * Hy[i];
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      H[i][j] += -rho * (Hy[i] * s[j] + s[i] * Hy[j]) + (rho * rho * yHy + rho) * s[i] * s[j];
}

}  // namespace

bool held_at_bound(const BoxProblem& p, const std::vector<double>& z,
                   const std::vector<double>& g, std::size_t i) {
  return (on_lower(p, z, i) && g[i] >= 0) || (on_upper(p, z, i) && g[i] <= 0);
}

double projected_gradient_norm(const BoxProblem& p, const std::vector<double>& z,
                               const std::vector<double>& g) {
  double norm = 0;
  for (std::size_t i = 0; i < z.size(); ++i) {
    if (!held_at_bound(p, z, g, i)) norm = std::max(norm, std::fabs(g[i]));
  }
  return norm;
}

// A coordinate that converged with its gradient pointing to a bound may
// have crept towards the bound without reaching it: in a log scale the
// gradient vanishes as a bound at 0 recedes, however steep the likelihood
// is in the parameter itself. When the bound is at least as good, the
// coordinate is put on it. Returns whether one moved.
bool snap_to_bounds(const BoxProblem& p, std::vector<double>& z, std::vector<double>& g,
                    double* f) {
  bool moved = false;
  for (std::size_t i = 0; i < z.size(); ++i) {
    double target;
    if (g[i] > 0 && !on_lower(p, z, i)) {
      target = p.lower[i];
    } else if (g[i] < 0 && !on_upper(p, z, i)) {
      target = p.upper[i];
    } else {
      continue;
    }
    // The value decides; the gradient is taken only where the coordinate
    // moves (a bound far from the estimate is almost always worse, and a
    // gradient costs several values).
    std::vector<double> trial = z;
    trial[i] = target;
    const double f_bound = p.value(trial.data());
    if (!(std::isfinite(f_bound) && f_bound <= *f + 1e-12 * (1 + std::fabs(*f)))) continue;
    std::vector<double> g_trial(z.size());
    const double f_trial = p.value_gradient(trial.data(), g_trial.data());
    if (std::isfinite(f_trial)) {
      z = trial;
      g = g_trial;
      *f = f_trial;
      moved = true;
    }
  }
  return moved;
}

namespace {

// The search from z with value f, gradient g and inverse Hessian
// approximation H (fresh: not yet learnt).
BoxOutcome search_in_box(const BoxProblem& p, std::vector<double> z, double f,
                         std::vector<double> g, Matrix H, bool fresh,
                         const BoxOptions& options) {
  const std::size_t n = z.size();
  BoxOutcome out{z, g, f, 0, BoxStatus::not_finite};
  std::vector<double> d(n), trial(n), g_trial(n), s(n), y(n);
  int snaps = 0;
  // Whether the last step changed the objective by less than
  // settled_change of its size: near a minimum BFGS converges
  // superlinearly, so the objective is then within a fraction of that
  // change of its minimum, and a gradient that is small, if not yet below
  // the tolerance, says the rest of the way is not worth its gradients.
  bool settled = false;
  for (int iteration = 1;; ++iteration) {
    const double norm = projected_gradient_norm(p, z, g);
    if (norm <= options.gradient_tolerance ||
        (settled && norm <= settled_gradient * options.gradient_tolerance)) {
      if (snaps < static_cast<int>(n) && snap_to_bounds(p, z, g, &f)) {
        ++snaps;
        H = identity(n, 1.0);
        fresh = true;
        settled = false;
        continue;
      }
      out.status = BoxStatus::converged;
      break;
    }
    if (iteration > options.max_iterations) {
      out.status = BoxStatus::iteration_limit;
      break;
    }
    if (p.between_iterations) p.between_iterations();
    out.iterations = iteration;

    std::vector<bool> held(n);
    for (std::size_t i = 0; i < n; ++i) held[i] = held_at_bound(p, z, g, i);
    const auto direction = [&] {
      double slope = 0;
      for (std::size_t i = 0; i < n; ++i) {
        d[i] = 0;
        if (held[i]) continue;
        for (std::size_t j = 0; j < n; ++j) {
          if (!held[j]) d[i] -= H[i][j] * g[j];
        }
        slope += d[i] * g[i];
      }
      return slope;
    };
    double slope = direction();
    if (!(slope < 0)) {
      H = identity(n, 1.0);
      fresh = true;
      slope = direction();
    }
    double longest = 0;
    for (std::size_t i = 0; i < n; ++i) longest = std::max(longest, std::fabs(d[i]));
    // Before the curvature is known, the first step moves at most 0.5 in the
    // search scale; later ones at most max_step.
    const double cap = fresh ? 0.5 : max_step;
    if (longest > cap) {
      for (double& di : d) di *= cap / longest;
    }

    // Backtracking along the projected path z(a) = clamp(z + a d).
    bool accepted = false;
    double f_trial = f;
    bool have_gradient = false;
    double a = 1;
    for (int k = 0; k < max_backtracks; ++k, a *= backtrack) {
      for (std::size_t i = 0; i < n; ++i) trial[i] = z[i] + a * d[i];
      clamp(p, trial);
      double decrease = 0;
      bool moved = false;
      for (std::size_t i = 0; i < n; ++i) {
        decrease += g[i] * (trial[i] - z[i]);
        moved = moved || trial[i] != z[i];
      }
      if (!moved) break;
      // The first point of a line search from learnt curvature is almost
      // always accepted, and its gradient comes in the same pass; the first
      // step from a scaled identity is a guess, rejected about half the
      // time, so there the value decides first and the gradient follows
      // only where the step is taken.
      if (k == 0 && !fresh) {
        f_trial = p.value_gradient(trial.data(), g_trial.data());
        have_gradient = true;
      } else {
        f_trial = p.value(trial.data());
        have_gradient = false;
      }
      if (std::isfinite(f_trial) && f_trial <= f + armijo * decrease) {
        accepted = true;
        break;
      }
    }
    if (!accepted) {
      if (!fresh) {  // the learnt curvature misled the step: forget it once
        H = identity(n, 1.0);
        fresh = true;
        continue;
      }
      out.status = BoxStatus::no_progress;
      break;
    }
    if (!have_gradient) f_trial = p.value_gradient(trial.data(), g_trial.data());
    // The curvature is learnt over the coordinates that moved freely: a
    // coordinate held on its bound does not move, and the change of its
    // gradient, left in y, would teach the free block a coupling along a
    // direction the search cannot take (with mu held on its upper end the
    // fit of the rest then crawled for hundreds of iterations).
    double sy = 0, yy = 0, ss = 0;
    for (std::size_t i = 0; i < n; ++i) {
      s[i] = trial[i] - z[i];
      y[i] = held[i] ? 0.0 : g_trial[i] - g[i];
      sy += s[i] * y[i];
      yy += y[i] * y[i];
      ss += s[i] * s[i];
    }
    if (sy > 1e-12 * std::sqrt(ss * yy)) {
      if (fresh) H = identity(n, sy / yy);
      bfgs_update(H, s, y);
      fresh = false;
    }
    const double previous = f;
    settled = !fresh && previous - f_trial <= settled_change * (1 + std::fabs(f_trial));
    z = trial;
    g = g_trial;
    f = f_trial;
    out.z = z;
    out.gradient = g;
    out.value = f;
    // No measurable decrease at the scale of the objective's rounding: the
    // point is as good as this arithmetic can tell.
    if (previous - f <= 1e-14 * std::fabs(f) && ss < 1e-20) {
      out.status = projected_gradient_norm(p, z, g) <= 100 * options.gradient_tolerance
                       ? BoxStatus::converged
                       : BoxStatus::no_progress;
      break;
    }
  }
  out.z = z;
  out.gradient = g;
  out.value = f;
  out.inverse_hessian.resize(n * n);
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) out.inverse_hessian[i * n + j] = H[i][j];
  }
  out.curvature_learnt = !fresh;
  return out;
}

}  // namespace

BoxOutcome minimise_in_box(const BoxProblem& p, std::vector<double> z, const BoxOptions& options) {
  const std::size_t n = z.size();
  clamp(p, z);
  std::vector<double> g(n);
  const double f = p.value_gradient(z.data(), g.data());
  if (!std::isfinite(f)) return BoxOutcome{z, g, f, 0, BoxStatus::not_finite};
  return search_in_box(p, std::move(z), f, std::move(g), identity(n, 1.0), true, options);
}

BoxOutcome continue_in_box(const BoxProblem& p, const BoxOutcome& from, const BoxOptions& options) {
  const std::size_t n = from.z.size();
  if (!std::isfinite(from.value) || from.gradient.size() != n) {
    return minimise_in_box(p, from.z, options);
  }
  Matrix H = identity(n, 1.0);
  const bool learnt = from.curvature_learnt && from.inverse_hessian.size() == n * n;
  if (learnt) {
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) H[i][j] = from.inverse_hessian[i * n + j];
    }
  }
  return search_in_box(p, from.z, from.value, from.gradient, std::move(H), !learnt, options);
}

}  // namespace zelvo
