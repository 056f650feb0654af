#include "numeric/gsl_errors.h"

#include <string>

namespace zelvo {

namespace {
// The first error of the current operation on this thread. thread_local keeps
// concurrent callers apart; it holds a message, never an object to free.
thread_local std::string pending_message;
thread_local bool pending = false;
}  // namespace

void record_gsl_error(const char* reason, const char* file, int line,
                      int gsl_errno) {
  (void)file;
  (void)line;
  if (pending) return;  // keep the first, usually the cause of the rest
  pending = true;
  pending_message = std::string(reason ? reason : "unknown GSL error") +
                    " (" + gsl_strerror(gsl_errno) + ")";
}

bool gsl_error_pending() { return pending; }

std::string take_gsl_error() {
  std::string message = pending ? pending_message : std::string();
  clear_gsl_error();
  return message;
}

void clear_gsl_error() {
  pending = false;
  pending_message.clear();
}

void throw_if_gsl_error() {
  if (pending) throw gsl_failure(take_gsl_error());
}

void check_gsl_status(int status, const char* what) {
  if (status == GSL_SUCCESS) return;
  std::string message = take_gsl_error();
  if (message.empty()) message = gsl_strerror(status);
  throw gsl_failure(std::string(what) + ": " + message);
}

GslHandlerScope::GslHandlerScope()
    : previous_(gsl_set_error_handler(&record_gsl_error)) {}

GslHandlerScope::~GslHandlerScope() { gsl_set_error_handler(previous_); }

}  // namespace zelvo
