#include "estimation/drivers.h"

#include <gsl/gsl_errno.h>

#include <cmath>
#include <cstdio>

#include "estimation/objective.h"
#include "numeric/console.h"
#include "numeric/gsl_errors.h"
#include "numeric/gsl_ptr.h"

namespace zelvo {

namespace {

// Raises a failure recorded by an objective during the last GSL call, or
// one GSL raised itself.
void raise_pending(int status, const char* what) {
  if (objective_failed() || status) {
    clear_objective_failure();
    std::string message = take_gsl_error();
    if (message.empty()) message = gsl_strerror(status);
    throw gsl_failure(std::string(what) + ": " + message);
  }
}

double evaluate(const gsl_function& f, double x) {
  const double value = GSL_FN_EVAL(&f, x);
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

void print_multimin_row(const char* format, int iteration, const gsl_vector* x, double value,
                        double size, bool with_size) {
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
  if (options.between_iterations) options.between_iterations();
}

}  // namespace

std::string range_end_warning(RangeEnd end, double estimate) {
  char text[300];
  std::snprintf(text, sizeof text,
                "the likelihood is highest at the %s end of the distance range "
                "[%g, %g]: the distance estimate %g is a bound, not an interior maximum",
                end == RangeEnd::lower ? "lower" : "upper", brent_lower, brent_upper,
                estimate);
  return text;
}

BrentOutcome run_brent(gsl_function f, const DriverOptions& options) {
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
  const bool encloses = f_start < f_lower && f_start < f_upper;
  if (!encloses) {
    const Bracket b = interior_start(f, f_lower, f_upper);
    if (b.found) {
      start = b.x;
      f_start = b.fx;
    } else {
      const bool lower = !(f_upper < f_lower);
      if (options.print) {
        zelvo::console_printf("using %s method\n", gsl_min_fminimizer_brent->name);
        zelvo::console_printf("%5s [%9s, %9s] %9s %10s %9s\n", "iter", "lower", "upper", "min", "err",
                "err(est)");
      }
      return BrentOutcome{lower ? brent_lower : brent_upper, lower ? f_lower : f_upper, 0,
                          false, lower ? RangeEnd::lower : RangeEnd::upper};
    }
  }

  min_fminimizer_ptr s(gsl_min_fminimizer_alloc(gsl_min_fminimizer_brent));
  if (!s) raise_pending(GSL_ENOMEM, "allocating the Brent minimiser");
  raise_pending(gsl_min_fminimizer_set_with_values(s.get(), &f, start, f_start, brent_lower,
                                                   f_lower, brent_upper, f_upper),
                "starting the Brent minimiser");
  if (options.print) {
    zelvo::console_printf("using %s method\n", gsl_min_fminimizer_name(s.get()));
    zelvo::console_printf("%5s [%9s, %9s] %9s %10s %9s\n", "iter", "lower", "upper", "min", "err",
            "err(est)");
  }
  BrentOutcome out{start, f_start, 0, false, RangeEnd::none};
  int status;
  do {
    ++out.iterations;
    raise_pending(gsl_min_fminimizer_iterate(s.get()), "Brent iteration");
    out.estimate = gsl_min_fminimizer_x_minimum(s.get());
    const double lo = gsl_min_fminimizer_x_lower(s.get());
    const double hi = gsl_min_fminimizer_x_upper(s.get());
    status = gsl_min_test_interval(lo, hi, brent_abs_tolerance, brent_rel_tolerance);
    if (status == GSL_SUCCESS) {
      out.converged = true;
      if (options.print) zelvo::console_printf("Converged:\n");
    }
    if (options.print) {
      zelvo::console_printf("%5d [%.7f, %.7f] %.7f %.7f\n", out.iterations, lo, hi, out.estimate, hi - lo);
    }
    if (status != GSL_CONTINUE || out.iterations >= brent_max_iterations) break;
    between(options);
  } while (true);
  clear_gsl_error();
  out.value = gsl_min_fminimizer_f_minimum(s.get());
  return out;
}

namespace {

// The loop both multidimensional drivers share. `iterate` returns GSL's
// status; `test` returns the convergence test's status; `row` prints.
template <class Iterate, class Test, class Row>
void multimin_loop(Iterate iterate, Test test, Row row, const char* converged_message,
                   int max_iterations, const DriverOptions& options, MultiminOutcome* out) {
  out->iterations = 0;
  out->converged = false;
  out->status = 0;
  while (true) {
    const int status = iterate();
    if (objective_failed()) raise_pending(status, "objective evaluation");
    if (status) {
      // A failed step (GSL's "contraction failed", "no progress") ends the
      // run; the current point is still the best one found.
      clear_gsl_error();
      out->status = status;
      if (options.print) zelvo::console_printf("The status code: %d\n", status);
      break;
    }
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
  gsl_multimin_function f = slots.objective;
  multimin_fminimizer_ptr s(gsl_multimin_fminimizer_alloc(gsl_multimin_fminimizer_nmsimplex2, n));
  if (!s) raise_pending(GSL_ENOMEM, "allocating the simplex minimiser");
  const int set_status = gsl_multimin_fminimizer_set(s.get(), &f, start.get(), step.get());
  raise_pending(set_status, "starting the simplex minimiser");
  if (options.print) zelvo::console_printf("using %s method\n", gsl_multimin_fminimizer_name(s.get()));

  MultiminOutcome out;
  multimin_loop([&] { return gsl_multimin_fminimizer_iterate(s.get()); },
                [&] {
                  return gsl_multimin_test_size(gsl_multimin_fminimizer_size(s.get()),
                                                simplex_size_tolerance);
                },
                [&](int k) {
                  print_multimin_row(slots.row_format, k, gsl_multimin_fminimizer_x(s.get()),
                                     gsl_multimin_fminimizer_minimum(s.get()),
                                     gsl_multimin_fminimizer_size(s.get()), true);
                },
                slots.converged_message, simplex_max_iterations, options, &out);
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
  raise_pending(gsl_multimin_fdfminimizer_set(s.get(), &f, start.get(), slots.initial_step,
                                              slots.line_tolerance),
                "starting the gradient minimiser");
  if (options.print) zelvo::console_printf("using %s method\n", gsl_multimin_fdfminimizer_name(s.get()));

  MultiminOutcome out;
  multimin_loop([&] { return gsl_multimin_fdfminimizer_iterate(s.get()); },
                [&] {
                  return gsl_multimin_test_gradient(gsl_multimin_fdfminimizer_gradient(s.get()),
                                                    slots.gradient_tolerance);
                },
                [&](int k) {
                  print_multimin_row(slots.row_format, k, gsl_multimin_fdfminimizer_x(s.get()),
                                     gsl_multimin_fdfminimizer_minimum(s.get()), 0, false);
                },
                slots.converged_message, slots.max_iterations, options, &out);
  out.x = to_std(gsl_multimin_fdfminimizer_x(s.get()));
  out.value = gsl_multimin_fdfminimizer_minimum(s.get());
  return out;
}

}  // namespace zelvo
