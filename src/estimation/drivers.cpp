/*
 * Runs GSL minimisers over one or several parameters and prints their progress on request. The
 * one-dimensional run delegates to brent_search and attaches its printing through the watcher. The
 * simplex and gradient runs each set up their own GSL state, then share multimin_loop, which
 * receives the step, the convergence test and the row as callables. Both clear the recorded
 * objective failure before setup, turn a setup error into an exception, and copy the point and
 * value out while the GSL state still exists.
 */
#include "estimation/drivers.h"

#include <gsl/gsl_errno.h>

#include <cmath>
#include <cstdio>

#include "estimation/brent_search.h"
#include "estimation/objective.h"
#include "numeric/console.h"
#include "numeric/gsl_errors.h"
#include "numeric/gsl_ptr.h"

namespace zelvo {

namespace {

// The caller's format must match the dimension: an int, one double per coordinate, the value, and
// the size only when with_size is set. For 3 coordinates that makes 4 doubles, or 5 with the size.
// A mismatch would be undefined behaviour, as in printf.
void print_multimin_row(const char* format, int iteration, const gsl_vector* x, double value,
                        double size, bool with_size) {
  // Consecutive elements of a gsl_vector lie stride doubles apart, so coordinate i is at v[i * s],
  // not at v[i].
  const double* v = x->data;
  const size_t s = x->stride;
  switch (x->size) {
    case 2:
      if (with_size) zelvo::console_printf(format, iteration, v[0], v[s], value, size);
      else zelvo::console_printf(format, iteration, v[0], v[s], value);
      break;
    case 3:
      if (with_size) zelvo::console_printf(format, iteration, v[0], v[s], v[2 * s], value, size);
      else zelvo::console_printf(format, iteration, v[0], v[s], v[2 * s], value);
      break;
    case 5:
      if (with_size) {
        zelvo::console_printf(format, iteration, v[0], v[s], v[2 * s], v[3 * s], v[4 * s], value, size);
      } else {
        zelvo::console_printf(format, iteration, v[0], v[s], v[2 * s], v[3 * s], v[4 * s], value);
      }
      break;
    default:  // no estimator has another dimension; keep the row's shape
      zelvo::console_printf("%5d", iteration);
      for (size_t i = 0; i < x->size; ++i) zelvo::console_printf(" %10.3e", v[i * s]);
      zelvo::console_printf(" f() = %7.3f size = %.5f\n", value, size);
  }
}

std::vector<double> to_std(const gsl_vector* x) {
  std::vector<double> out(x->size);
  for (size_t i = 0; i < x->size; ++i) out[i] = gsl_vector_get(x, i);
  return out;
}

vector_ptr to_gsl(const std::vector<double>& values) {
  vector_ptr v = make_vector(values.size());
  for (size_t i = 0; i < values.size(); ++i) gsl_vector_set(v.get(), i, values[i]);
  return v;
}

void between(const DriverOptions& options) {
  // Calling an empty std::function would throw, so the hook is tested first. An exception from the
  // hook itself leaves the loop, and the smart pointers release the GSL state.
  if (options.between_iterations) options.between_iterations();
}

}  // namespace

// Expects lower or upper: none would be worded as the upper end.
std::string range_end_warning(RangeEnd end, double estimate) {
  char text[300];
  std::snprintf(text, sizeof text,
                "the likelihood is highest at the %s end of the distance range "
                "[%g, %g]: the distance estimate %g is a bound, not an interior maximum",
                end == RangeEnd::lower ? "lower" : "upper", brent_lower, brent_upper,
                estimate);
  return text;
}

// The silent loop, with the console rows when printing.
BrentOutcome run_brent(gsl_function f, const DriverOptions& options) {
  // Without printing both callbacks stay empty, and brent_search skips empty ones, so the search
  // takes the same path whether or not it prints.
  BrentWatcher watcher;
  if (options.print) {
    watcher.started = [] {
      zelvo::console_printf("using %s method\n", gsl_min_fminimizer_brent->name);
      zelvo::console_printf("%5s [%9s, %9s] %9s %10s %9s\n", "iter", "lower", "upper", "min", "err",
              "err(est)");
    };
    // The last column is the width of the bracket, the quantity the stopping test limits. The
    // heading goes out before the row because the final iteration arrives in a single call with
    // converged already true.
    watcher.iterated = [](int iteration, double lo, double hi, double estimate, bool converged) {
      if (converged) zelvo::console_printf("Converged:\n");
      zelvo::console_printf("%5d [%.7f, %.7f] %.7f %.7f\n", iteration, lo, hi, estimate, hi - lo);
    };
  }
  return brent_search(f, options.between_iterations, watcher);
}

namespace {

// The loop both multidimensional drivers share. `iterate` returns GSL's
// status; `test` returns the convergence test's status; `row` prints.
template <class Iterate, class Test, class Row>
void multimin_loop(Iterate iterate, Test test, Row row, const char* converged_message,
                   int max_iterations, const DriverOptions& options, MultiminOutcome* out) {
  // Only these three fields are set by the loop; x and value are filled in by the caller once it
  // ends.
  out->iterations = 0;
  out->converged = false;
  out->status = 0;
  while (true) {
    const int status = iterate();
    // This check must come before the one on status. An objective failure may also make GSL return
    // an error, and would then pass for an ordinary stalled step instead of being raised.
    if (objective_failed()) raise_pending(status, "objective evaluation");
    if (status) {
      // A failed step (GSL's "contraction failed", "no progress") ends the
      // run; the current point is still the best one found.
      clear_gsl_error();
      out->status = status;
      if (options.print) zelvo::console_printf("The status code: %d\n", status);
      break;
    }
    // Counted only after a successful step: if the eighth step fails, the outcome reports 7
    // iterations.
    ++out->iterations;
    const int test_status = test();
    if (test_status == GSL_SUCCESS) {
      out->converged = true;
      if (options.print) {
        zelvo::console_printf("%s", converged_message);
        row(out->iterations);
      }
      break;
    }
    if (options.print) row(out->iterations);
    // The limit is looked at after the convergence test, so converging on the last permitted
    // iteration still counts as converged. Reaching the limit leaves converged false and status 0,
    // and at least one step is taken whatever the limit.
    if (test_status != GSL_CONTINUE || out->iterations >= max_iterations) break;
    between(options);
  }
  clear_gsl_error();
}

}  // namespace

MultiminOutcome run_simplex(const SimplexSlots& slots, const DriverOptions& options) {
  clear_objective_failure();
  const size_t n = slots.objective.n;
  vector_ptr start = to_gsl(slots.start);
  vector_ptr step = to_gsl(slots.step);
  // GSL wants a non-const pointer and keeps it for later evaluations, hence a local copy. It is
  // declared before s so that it outlives the minimiser.
  gsl_multimin_function f = slots.objective;
  multimin_fminimizer_ptr s(gsl_multimin_fminimizer_alloc(gsl_multimin_fminimizer_nmsimplex2, n));
  if (!s) raise_pending(GSL_ENOMEM, "allocating the simplex minimiser");
  // Setting the simplex already evaluates the objective at the start and at one displaced vertex
  // per coordinate, so a failure can surface here, before the first iteration.
  const int set_status = gsl_multimin_fminimizer_set(s.get(), &f, start.get(), step.get());
  raise_pending(set_status, "starting the simplex minimiser");
  if (options.print) zelvo::console_printf("using %s method\n", gsl_multimin_fminimizer_name(s.get()));

  MultiminOutcome out;
  multimin_loop([&] { return gsl_multimin_fminimizer_iterate(s.get()); },
                [&] {
                  // Convergence is judged by the simplex's size alone, not by the change in the
                  // objective.
                  return gsl_multimin_test_size(gsl_multimin_fminimizer_size(s.get()),
                                                simplex_size_tolerance);
                },
                [&](int k) {
                  print_multimin_row(slots.row_format, k, gsl_multimin_fminimizer_x(s.get()),
                                     gsl_multimin_fminimizer_minimum(s.get()),
                                     gsl_multimin_fminimizer_size(s.get()), true);
                },
                slots.converged_message, simplex_max_iterations, options, &out);
  // Also reached after a failed step or at the iteration limit, so the caller has to consult
  // converged and status before treating x as a minimum.
  out.x = to_std(gsl_multimin_fminimizer_x(s.get()));
  out.value = gsl_multimin_fminimizer_minimum(s.get());
  return out;
}

MultiminOutcome run_gradient(const GradientSlots& slots, const DriverOptions& options) {
  clear_objective_failure();
  const size_t n = slots.objective.n;
  vector_ptr start = to_gsl(slots.start);
  gsl_multimin_function_fdf f = slots.objective;
  multimin_fdfminimizer_ptr s(
      gsl_multimin_fdfminimizer_alloc(gsl_multimin_fdfminimizer_vector_bfgs2, n));
  if (!s) raise_pending(GSL_ENOMEM, "allocating the gradient minimiser");
  // The set call is an argument, so it has finished, with its first value and gradient evaluation,
  // before raise_pending looks at the failure flag.
  raise_pending(gsl_multimin_fdfminimizer_set(s.get(), &f, start.get(), slots.initial_step,
                                              slots.line_tolerance),
                "starting the gradient minimiser");
  if (options.print) zelvo::console_printf("using %s method\n", gsl_multimin_fdfminimizer_name(s.get()));

  MultiminOutcome out;
  multimin_loop([&] { return gsl_multimin_fdfminimizer_iterate(s.get()); },
                [&] {
                  // Compares the Euclidean norm of the gradient with the tolerance, so the result
                  // depends on how the parameters are scaled.
                  return gsl_multimin_test_gradient(gsl_multimin_fdfminimizer_gradient(s.get()),
                                                    slots.gradient_tolerance);
                },
                [&](int k) {
                  // This method has no simplex size: the 0 fills the parameter, and false selects
                  // the formats without that column.
                  print_multimin_row(slots.row_format, k, gsl_multimin_fdfminimizer_x(s.get()),
                                     gsl_multimin_fdfminimizer_minimum(s.get()), 0, false);
                },
                slots.converged_message, slots.max_iterations, options, &out);
  out.x = to_std(gsl_multimin_fdfminimizer_x(s.get()));
  out.value = gsl_multimin_fdfminimizer_minimum(s.get());
  return out;
}

}  // namespace zelvo
