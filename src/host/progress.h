// Progress of one long call, shown by R: the R side hands down a function
// of one number (or NULL for none), and the routine calls it on R's thread
// with the count of steps done so far. Whether and how to show it (after a
// couple of seconds, as a spinner) is the R function's business; nothing
// here prints.
#pragma once

#include "host/boundary.h"
#include "host/convert.h"

namespace zelvo {
namespace host {

inline void report_progress(SEXP progress, double done) {
  if (progress == R_NilValue) return;
  unwind_protect([&] {
    SEXP count = Rf_protect(Rf_ScalarReal(done));
    SEXP call = Rf_protect(Rf_lang2(progress, count));
    Rf_eval(call, R_GlobalEnv);
    Rf_unprotect(2);
    return R_NilValue;
  });
}

inline void check_progress_arg(SEXP progress) {
  if (progress != R_NilValue && !Rf_isFunction(progress)) {
    throw bad_argument("argument 'progress' must be NULL or a function");
  }
}

}  // namespace host
}  // namespace zelvo
