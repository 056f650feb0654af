// The estimation loops, written once. A model's estimator fills the slots
// (objective, start, steps, console texts) and the loop does the rest: GSL's
// Brent minimiser over the distance alone, or a multidimensional minimiser
// (Nelder-Mead simplex, or BFGS with a gradient) over the distance and the
// indel parameters, printing one console row per iteration.
#pragma once

#include <gsl/gsl_min.h>
#include <gsl/gsl_multimin.h>

#include <functional>
#include <string>
#include <vector>

#include "estimation/brent_search.h"

namespace zelvo {

struct DriverOptions {
  bool print = true;  // the console rows; off for silent and threaded runs
  // Called between iterations; may throw to stop the run (an interrupt).
  std::function<void()> between_iterations;
};

// Brent's method over the distance alone, printing one row per iteration:
// the silent loop of brent_search.h with the console rows. Throws
// zelvo::gsl_failure when the objective fails or is not finite anywhere.
BrentOutcome run_brent(gsl_function objective, const DriverOptions& options);

// The message to give the user for an estimate at an end of the range.
std::string range_end_warning(RangeEnd end, double estimate);

struct SimplexSlots {
  gsl_multimin_function objective;  // n = objective.n
  std::vector<double> start;
  std::vector<double> step;
  const char* converged_message;
  const char* row_format;  // "%5d" then n x " %10.3e", value, size
};

constexpr double simplex_size_tolerance = 1e-5;
constexpr int simplex_max_iterations = 1000;

struct MultiminOutcome {
  std::vector<double> x;
  double value;
  int iterations;
  bool converged;
  int status;  // nonzero when an iteration failed (printed, not an error)
};

MultiminOutcome run_simplex(const SimplexSlots& slots, const DriverOptions& options);

struct GradientSlots {
  gsl_multimin_function_fdf objective;
  std::vector<double> start;
  double initial_step;
  double line_tolerance;
  double gradient_tolerance;
  int max_iterations;
  const char* converged_message;
  const char* row_format;  // counter, the n coordinates, value
};

MultiminOutcome run_gradient(const GradientSlots& slots, const DriverOptions& options);

}  // namespace zelvo
