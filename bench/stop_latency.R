# How soon a time limit stops a long single call: tkf_fit, tkf_align and
# tkf_negloglik over many distances on random pairs of growing length, each
# under setTimeLimit(elapsed = 1) with work that takes far longer. The
# delay past the limit is what one step between two stop checks costs (a
# likelihood evaluation with its gradient for a fit, 64 rows for an
# alignment), so it grows with the pair; within one evaluation the passes
# check every 250,000 cells or so, which the last table shows on single
# evaluations that take several times the limit. Run with the installed package:
# Rscript bench/stop_latency.R. A loaded machine makes the figures noisy.
library(Zelvo)
cat(sprintf("%s, %s, %d cores\n", format(Sys.time()), R.version.string, zelvo_threads()))

limit <- 1
delay <- function(expr) {
  start <- proc.time()[["elapsed"]]
  setTimeLimit(elapsed = limit, transient = TRUE)
  stopped <- tryCatch({
    expr
    FALSE
  }, error = function(e) grepl("time limit", conditionMessage(e)))
  setTimeLimit()
  if (!stopped) return(NA_real_)
  proc.time()[["elapsed"]] - start - limit
}

set.seed(1)
rows <- lapply(c(1000L, 2500L, 5000L), function(n) {
  a <- paste(sample(zelvo_alphabet, n, TRUE), collapse = "")
  b <- paste(sample(zelvo_alphabet, n, TRUE), collapse = "")
  one <- system.time(tkf_negloglik(a, b, "TKF92", 100, mu = 0.01, r = 0.5, gradient = TRUE))[["elapsed"]]
  data.frame(
    residues = n,
    gradient_evaluation_s = round(one, 3),
    tkf_fit_delay_s = round(delay(tkf_fit(a, b, "TKF92", progress = FALSE)), 3),
    tkf_align_delay_s = round(delay(tkf_align(a, b, "TKF92", distance = 100, mu = 0.01, r = 0.5,
      progress = FALSE)), 3),
    tkf_negloglik_delay_s = round(delay(tkf_negloglik(a, b, "TKF92", seq(10, 300, length.out = 400),
      mu = 0.01, r = 0.5)), 3)
  )
})
cat("Delay past a 1 s time limit (NA: the call finished first)\n")
print(do.call(rbind, rows), row.names = FALSE)

# One evaluation longer than the limit: stopped between the rows of its
# passes, not at its end.
long <- lapply(c(12000L, 20000L), function(n) {
  a <- paste(sample(zelvo_alphabet, n, TRUE), collapse = "")
  b <- paste(sample(zelvo_alphabet, n, TRUE), collapse = "")
  gradient <- function() tkf_negloglik(a, b, "TKF92", 100, mu = 0.01, r = 0.5, gradient = TRUE)
  data.frame(
    residues = n,
    gradient_evaluation_s = round(system.time(gradient())[["elapsed"]], 3),
    gradient_delay_s = round(delay(gradient()), 3)
  )
})
cat("Delay past a 1 s time limit of a single evaluation\n")
print(do.call(rbind, long), row.names = FALSE)
