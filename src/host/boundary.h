// The .Call boundary, written once. C++ and R unwind differently: an R
// error is a longjmp that would skip every C++ destructor on its way, and a
// C++ exception must never reach R's C frames. So a routine's body runs in a
// try block; validation and GSL failures travel as exceptions; R's own
// unwinds (an interrupt, a time limit, an out-of-memory error inside an R
// allocation) are caught by R_UnwindProtect, carried out as an exception,
// and resumed with R_ContinueUnwind only after every destructor has run.
// R errors and warnings are raised only outside the try block.
#pragma once

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <csetjmp>
#include <cstring>
#include <exception>
#include <string>
#include <type_traits>

#include "numeric/gsl_errors.h"

namespace zelvo {
namespace host {

// Carries an R unwind (its continuation token) through C++ frames.
struct r_unwind {
  SEXP token;
};

// Runs `code` (returning SEXP) where R may longjmp: allocation, an interrupt
// check. A longjmp out of it becomes an r_unwind exception.
// One continuation token for the session, made on R's thread. The first
// call allocates in R, so run_routine makes it before any C++ object lives.
inline SEXP unwind_token() {
  static SEXP token = [] {
    SEXP t = R_MakeUnwindCont();
    R_PreserveObject(t);
    return t;
  }();
  return token;
}

template <class Code>
SEXP unwind_protect(Code&& code) {
  SEXP token = unwind_token();
  std::jmp_buf jmpbuf;
  if (setjmp(jmpbuf)) throw r_unwind{token};
  SEXP result = R_UnwindProtect(
      [](void* data) -> SEXP {
        return (*static_cast<std::remove_reference_t<Code>*>(data))();
      },
      &code,
      [](void* jmp, Rboolean jump) {
        if (jump == TRUE) std::longjmp(*static_cast<std::jmp_buf*>(jmp), 1);
      },
      &jmpbuf, token);
  SETCAR(token, R_NilValue);
  return result;
}

// Lets R handle a pending user interrupt or time limit. Safe to call between
// iterations of a long computation on R's thread.
inline void check_interrupt() {
  unwind_protect([] {
    R_CheckUserInterrupt();
    return R_NilValue;
  });
}

// What a routine's body can leave for the boundary besides its result.
struct CallContext {
  std::string warning;  // raised as an R warning after the body's cleanup
};

// Runs body(CallContext&) -> SEXP with GSL's recording handler installed
// and turns every failure into an R error (or resumed R unwind) once the
// body's objects are gone.
template <class Body>
SEXP run_routine(Body&& body) {
  // Plain buffers only from here to the end: R may longjmp out of the error
  // and warning calls below, and nothing with a destructor may be alive then.
  char message[8192] = "";
  char warning[2048] = "";
  bool failed = false;
  SEXP pending_unwind = nullptr;
  SEXP result = R_NilValue;
  unwind_token();
  {
    CallContext context;
    try {
      GslHandlerScope handler;
      clear_gsl_error();
      result = body(context);
    } catch (const r_unwind& u) {
      pending_unwind = u.token;
    } catch (const std::exception& e) {
      std::strncpy(message, e.what(), sizeof message - 1);
      failed = true;
    } catch (...) {
      std::strncpy(message, "unknown C++ exception", sizeof message - 1);
      failed = true;
    }
    clear_gsl_error();
    std::strncpy(warning, context.warning.c_str(), sizeof warning - 1);
  }
  if (pending_unwind) R_ContinueUnwind(pending_unwind);
  if (failed) Rf_errorcall(R_NilValue, "%s", message);
  if (warning[0] != '\0') {
    Rf_protect(result);
    Rf_warningcall(R_NilValue, "%s", warning);
    Rf_unprotect(1);
  }
  return result;
}

}  // namespace host
}  // namespace zelvo
