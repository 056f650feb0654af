# Simulation check of the distance's 95% intervals: pairs simulated under
# TKF91 with known parameters at distances 20 and 100 PAM, each fitted with
# every parameter estimated (tkf_fit), and the share of Wald intervals for
# the distance that hold the true distance, with the counts.
#
# Usage: Rscript bench/coverage.R [pairs per distance, default 200]
suppressPackageStartupMessages(library(Zelvo))
args <- commandArgs(trailingOnly = TRUE)
n <- if (length(args) > 0) as.integer(args[1]) else 200L
set.seed(20261223)
cat(sprintf("coverage of 95%% distance intervals, %s, %d pairs per distance\n",
  format(Sys.time(), "%Y-%m-%d %H:%M"), n))
mu <- 0.002
L <- 200
for (distance in c(20, 100)) {
  inside <- 0L
  converged <- 0L
  usable <- 0L
  for (k in seq_len(n)) {
    pair <- simulate_pair("TKF91", distance = distance, mu = mu, expected_length = L)
    residues <- function(s) if (is.character(s) && length(s) == 1L) nchar(s) else length(s)
    if (residues(pair$seq1) == 0L || residues(pair$seq2) == 0L) next
    fit <- suppressWarnings(tkf_fit(pair$seq1, pair$seq2, "TKF91", "all", expected_length = L))
    converged <- converged + fit$convergence$converged
    ci <- suppressWarnings(confint(fit, "distance", level = 0.95))
    if (all(is.finite(ci))) {
      usable <- usable + 1L
      inside <- inside + (ci[1] <= distance && distance <= ci[2])
    }
  }
  cat(sprintf(
    "distance %3d PAM: %d of %d intervals hold the truth (%.1f%%), %d fits converged\n",
    distance, inside, usable, 100 * inside / max(usable, 1), converged
  ))
}
