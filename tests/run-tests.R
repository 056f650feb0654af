# Runs the testthat suite against the installed package and ends with one
# "N passed, N failed" line; exits non-zero on any failure or error.
suppressPackageStartupMessages(library(testthat))
library(Zelvo)
filter <- Sys.getenv("ZELVO_TEST_FILTER", "")
results <- as.data.frame(testthat::test_dir(
  file.path("tests", "testthat"),
  package = "Zelvo", load_package = "installed",
  filter = if (nzchar(filter)) filter else NULL,
  reporter = testthat::ProgressReporter$new(show_praise = FALSE),
  stop_on_failure = FALSE
))
failed <- sum(results$failed) + sum(results$error)
passed <- sum(results$passed)
skipped <- sum(results$skipped)
cat(sprintf("testthat: %d passed, %d failed, %d skipped\n", passed, failed, skipped))
quit(status = if (failed > 0) 1 else 0, save = "no")
