/*
 * Minimises a one-dimensional objective over a fixed interval with GSL's Brent minimiser, which
 * has to be given a point strictly below both ends. The ends and the default start are evaluated
 * first; if that start does not qualify, a grid scan looks for one that does, and if the scan
 * finds none the better end is returned without iterating. A failing objective sets a flag shared
 * with the other searches, so the flag is cleared on entry and checked after each GSL call that
 * can run the objective.
 */
#include "estimation/brent_search.h"

#include <gsl/gsl_errno.h>
#include <gsl/gsl_min.h>

#include <cmath>
#include <string>

#include "estimation/objective.h"
#include "numeric/gsl_errors.h"
#include "numeric/gsl_ptr.h"

namespace zelvo {

// Returns quietly only when the status is 0 and no objective failure is recorded. The flag is
// cleared before the throw, so a caller that catches the exception can start another search
// without inheriting this failure.
void raise_pending(int status, const char* what) {
  if (objective_failed() || status) {
    clear_objective_failure();
    std::string message = take_gsl_error();
    if (message.empty()) message = gsl_strerror(status);
    throw gsl_failure(std::string(what) + ": " + message);
  }
}

namespace {

double evaluate(const gsl_function& f, double x) {
  const double value = GSL_FN_EVAL(&f, x);
  // With status 0 this throws only for a failure the objective itself recorded; a NaN or infinite
  // value passes through for the caller to judge.
  raise_pending(0, "evaluating the objective");
  return value;
}

struct Bracket {
  double x, fx;
  bool found;
};

// A start inside the range whose value is below both ends, if any: the
// lowest point of a geometric grid (distances span four decades).
Bracket interior_start(const gsl_function& f, double f_lower, double f_upper) {
  constexpr int grid_points = 48;
  Bracket best{0, 0, false};
  // The 48 points split the range into 49 equal ratios of about 1.24 (40445 to the power 1/49), so
  // neither end is evaluated a second time.
  const double ratio = std::pow(brent_upper / brent_lower, 1.0 / (grid_points + 1));
  double x = brent_lower;
  for (int k = 1; k <= grid_points; ++k) {
    x *= ratio;
    const double fx = evaluate(f, x);
    if (std::isnan(fx)) continue;
    if (fx < f_lower && fx < f_upper && (!best.found || fx < best.fx)) best = {x, fx, true};
  }
  return best;
}

}  // namespace

BrentOutcome brent_search(gsl_function f, const std::function<void()>& between_iterations,
                          const BrentWatcher& watcher) {
  clear_objective_failure();
  const double f_lower = evaluate(f, brent_lower);
  const double f_upper = evaluate(f, brent_upper);
  double start = brent_start;
  double f_start = evaluate(f, start);
  if (std::isnan(f_lower) || std::isnan(f_upper) || std::isnan(f_start)) {
    throw gsl_failure("the negative log-likelihood is NaN in the distance range");
  }
  if (!std::isfinite(f_lower) && !std::isfinite(f_upper) && !std::isfinite(f_start)) {
    throw gsl_failure(
        "the negative log-likelihood is infinite across the distance range: the pair has "
        "probability 0 under the model (a residue with frequency 0, or a substitution "
        "the matrix does not allow)");
  }
  // GSL refuses to start unless the inner value is strictly below both ends, hence no tie is
  // accepted here or in the grid scan.
  const bool encloses = f_start < f_lower && f_start < f_upper;
  if (!encloses) {
    const Bracket b = interior_start(f, f_lower, f_upper);
    if (b.found) {
      start = b.x;
      f_start = b.fx;
    } else {
      // Equal ends resolve to the lower one. This return reports 0 iterations and converged false,
      // so at_end is what tells it from a search that ran out of iterations.
      const bool lower = !(f_upper < f_lower);
      if (watcher.started) watcher.started();
      return BrentOutcome{lower ? brent_lower : brent_upper, lower ? f_lower : f_upper, 0,
                          false, lower ? RangeEnd::lower : RangeEnd::upper};
    }
  }

  min_fminimizer_ptr s(gsl_min_fminimizer_alloc(gsl_min_fminimizer_brent));
  if (!s) raise_pending(GSL_ENOMEM, "allocating the Brent minimiser");
  // Handing over the three known values spares GSL from evaluating them again. The minimiser keeps
  // the address of f, which is this function's own copy and lives until the return.
  raise_pending(gsl_min_fminimizer_set_with_values(s.get(), &f, start, f_start, brent_lower,
                                                   f_lower, brent_upper, f_upper),
                "starting the Brent minimiser");
  if (watcher.started) watcher.started();
  BrentOutcome out{start, f_start, 0, false, RangeEnd::none};
  int status;
  do {
    ++out.iterations;
    raise_pending(gsl_min_fminimizer_iterate(s.get()), "Brent iteration");
    out.estimate = gsl_min_fminimizer_x_minimum(s.get());
    const double lo = gsl_min_fminimizer_x_lower(s.get());
    const double hi = gsl_min_fminimizer_x_upper(s.get());
    // The bracket width is compared with the absolute tolerance plus the relative one times the
    // smaller end: with lo near 100, it must fall below about 0.001.
    status = gsl_min_test_interval(lo, hi, brent_abs_tolerance, brent_rel_tolerance);
    if (status == GSL_SUCCESS) out.converged = true;
    if (watcher.iterated) watcher.iterated(out.iterations, lo, hi, out.estimate, out.converged);
    if (status != GSL_CONTINUE || out.iterations >= brent_max_iterations) break;
    if (between_iterations) between_iterations();
  } while (true);
  clear_gsl_error();
  out.value = gsl_min_fminimizer_f_minimum(s.get());
  return out;
}

}  // namespace zelvo
