# Runs one sweep case in this process and records how the call ended: a
# result, a result with warnings, or an R error with its message. A child
# that dies or hangs records nothing; the sweep sees that from outside.
# Usage: Rscript child.R CASE.rds OUTCOME.rds
files <- commandArgs(trailingOnly = TRUE)
case <- readRDS(files[[1]])
# The routines need only the shared library (loading it registers them);
# started without the default packages, a child is up in a few hundredths
# of a second, which is most of what a case costs.
# The cases of R functions load the whole package instead.
if (isTRUE(case$r_function)) {
  suppressPackageStartupMessages(library(Zelvo))
} else {
  library.dynam("Zelvo", "Zelvo", .libPaths())
}

is_deferred <- function(a) inherits(a, "sweep_deferred")
build <- function(a) {
  if (is_deferred(a)) return(eval(a$expr, baseenv()))
  if (is.list(a) && any(vapply(a, is_deferred, TRUE))) a[] <- lapply(a, build)
  a
}
args <- lapply(case$args, build)

warnings <- character()
outcome <- tryCatch(
  withCallingHandlers(
    {
      if (!is.null(case$time_limit)) setTimeLimit(elapsed = case$time_limit, transient = TRUE)
      value <- if (isTRUE(case$r_function)) {
        do.call(getExportedValue("Zelvo", case$routine), args, quote = TRUE)
      } else {
        do.call(.Call, c(list(case$routine), args, list(PACKAGE = "Zelvo")), quote = TRUE)
      }
      setTimeLimit()
      list(class = if (length(warnings) > 0) "warning" else "result", value = value,
           messages = warnings)
    },
    warning = function(w) {
      warnings <<- c(warnings, conditionMessage(w))
      invokeRestart("muffleWarning")
    }
  ),
  error = function(e) {
    setTimeLimit()
    list(class = "error", messages = conditionMessage(e))
  }
)
saveRDS(outcome, files[[2]])
