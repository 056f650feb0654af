# Direct calls of the native routines, the way the package's R functions
# make them: the sequences first, the one-unit substitution matrix and its
# frequencies last (the bundled Dayhoff model unless another is given).

call_native <- function(routine, ..., model = Zelvo::dayhoff) {
  .Call(routine, ..., model$matrix, model$frequencies, PACKAGE = "Zelvo")
}

tkf91_nll <- function(seq1, seq2, distance, mu, expected_length, model = Zelvo::dayhoff) {
  call_native("TKF91LikelihoodFunctionWrapper", as.integer(seq1), as.integer(seq2),
    distance, mu, expected_length,
    model = model
  )[["negLogLikelihood"]]
}

# Runs an estimator and keeps what it returned, the lines it printed and the
# warnings it raised.
run_estimator <- function(routine, ..., model = Zelvo::dayhoff) {
  warnings <- character()
  lines <- utils::capture.output(
    value <- withCallingHandlers(call_native(routine, ..., model = model),
      warning = function(w) {
        warnings <<- c(warnings, conditionMessage(w))
        invokeRestart("muffleWarning")
      }
    )
  )
  list(value = value, lines = lines, warnings = warnings)
}

codes <- function(text) as_residue_codes(text)

# A named list of residue codes from one of the real data sets.
realdata_codes <- function(...) as_sequence_set(realdata_path(...))

# The long estimation tests exercise no code that the short ones miss, so
# the valgrind run (make check-memory sets ZELVO_MEMORY_CHECK) leaves them out.
skip_in_memory_check <- function() {
  if (nzchar(Sys.getenv("ZELVO_MEMORY_CHECK"))) {
    testthat::skip("slow under valgrind; the short tests cover the same code")
  }
}
