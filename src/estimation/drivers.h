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

namespace zelvo {

struct DriverOptions {
  bool print = true;  // the console rows; off for silent and threaded runs
  // Called between iterations; may throw to stop the run (an interrupt).
  std::function<void()> between_iterations;
};

enum class RangeEnd { none, lower, upper };

// Brent search over the distance in [brent_lower, brent_upper].
constexpr double brent_start = 100.0;
constexpr double brent_lower = 0.0494497;
constexpr double brent_upper = 2000.0;
constexpr double brent_abs_tolerance = 1e-5 * 1e-5;
constexpr double brent_rel_tolerance = 1e-5;
constexpr int brent_max_iterations = 100;

struct BrentOutcome {
  double estimate;
  double value;  // the objective at the estimate
  int iterations;
  bool converged;
  RangeEnd at_end;  // the likelihood is highest at an end of the range
};

// When the start 100 does not enclose a minimum (its value is not below
// both ends), the loop starts from the lowest point of a geometric grid
// inside the range that does; when none does, the estimate is the lower
// end of the two, reported through at_end. Throws zelvo::gsl_failure when
// the objective fails or is not finite anywhere.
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
