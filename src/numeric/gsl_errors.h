// GSL reports failures through a process-wide error handler whose default
// aborts. Inside R that would end the user's session, so every entry point
// installs a recording handler for the duration of its call: the first GSL
// error raised on a thread is kept (per thread, so concurrent fits do not mix
// their messages) and turned into a C++ exception by the code that called
// GSL, which can then free what it owns before the error reaches R.
#pragma once

#include <gsl/gsl_errno.h>

#include <stdexcept>
#include <string>

namespace zelvo {

// An error raised inside GSL (or by our own numerical checks), carrying
// GSL's message.
class gsl_failure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The recording handler itself; exposed so tests can install it directly.
void record_gsl_error(const char* reason, const char* file, int line,
                      int gsl_errno);

bool gsl_error_pending();
// Returns and forgets the pending message ("" when none).
std::string take_gsl_error();
void clear_gsl_error();
// Throws gsl_failure with the pending message, if there is one.
void throw_if_gsl_error();
// Throws when `status` is nonzero, with the pending message or GSL's text
// for the status.
void check_gsl_status(int status, const char* what);

// Installs record_gsl_error for the lifetime of the object and restores the
// previous handler afterwards. Scopes nest. The handler pointer is global to
// the process, so the scope belongs on the thread that starts the work (R's),
// around everything that may call GSL, including worker threads it joins.
class GslHandlerScope {
 public:
  GslHandlerScope();
  ~GslHandlerScope();
  GslHandlerScope(const GslHandlerScope&) = delete;
  GslHandlerScope& operator=(const GslHandlerScope&) = delete;

 private:
  gsl_error_handler_t* previous_;
};

}  // namespace zelvo

#include <exception>
#include <limits>

namespace zelvo {

// For functions called back from GSL or exported to C callers, which must
// not let a C++ exception out: the exception's message becomes a recorded
// GSL error and the value NaN, which the caller checks for.
template <class F>
double nan_on_exception(F&& compute) {
  try {
    return compute();
  } catch (const std::exception& e) {
    record_gsl_error(e.what(), __FILE__, __LINE__, GSL_EFAILED);
  } catch (...) {
    record_gsl_error("unknown failure", __FILE__, __LINE__, GSL_EFAILED);
  }
  return std::numeric_limits<double>::quiet_NaN();
}

}  // namespace zelvo
