// Brent's method over the distance alone, silent: the loop the fit engine
// runs, and the one the printing driver of the registered routines
// (drivers.h) runs with its console rows. A watcher sees the start and
// every iteration, so that a caller that prints can print them; the loop
// itself writes nothing.
#pragma once

#include <gsl/gsl_math.h>

#include <functional>

namespace zelvo {

enum class RangeEnd { none, lower, upper };

// The search over the distance in [brent_lower, brent_upper].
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

// What a caller may watch: `started` once the search is set up (also when
// no interior start was found and the estimate is an end of the range),
// `iterated` after every iteration with the bracket and the estimate.
struct BrentWatcher {
  std::function<void()> started;
  std::function<void(int iteration, double lower, double upper, double estimate,
                     bool converged)>
      iterated;
};

// When the start 100 does not enclose a minimum (its value is not below
// both ends), the loop starts from the lowest point of a geometric grid
// inside the range that does; when none does, the estimate is the lower
// end of the two, reported through at_end. `between_iterations` runs
// between iterations and may throw to stop the search. Throws
// zelvo::gsl_failure when the objective fails or is not finite anywhere.
BrentOutcome brent_search(gsl_function objective, const std::function<void()>& between_iterations,
                          const BrentWatcher& watcher = {});

// Raises a failure an objective recorded during the last GSL call, or one
// GSL reported through `status` (nonzero), as gsl_failure with `what`.
void raise_pending(int status, const char* what);

}  // namespace zelvo
