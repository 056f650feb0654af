# Distance fits by Newton's method on exact derivatives: the likelihood
# evaluations each fit takes, and its optimum against the registered Brent
# routine's, on the 190 pairs of 20 Pfam protein kinase domains (TKF91,
# TKF92 and TKF92HG with the indel parameters held).
#
# Usage: Rscript bench/distance_fits.R   (make bench runs it after installing)
suppressPackageStartupMessages(library(Zelvo))
source(file.path("bench", "realdata.R"))
kinases <- as_sequence_set(bench_data("families", "pkinase", "pkinase_pfam_seed.fasta"))[1:20]
pairs <- utils::combn(length(kinases), 2)
held <- list(TKF91 = list(mu = 0.002), TKF92 = list(mu = 0.002, r = 0.5),
             TKF92HG = list(mu = 0.002, r = 0.5, Ps = 0.7, Kf = 2))
brent <- c(TKF91 = "TKF91LikelihoodFunction1DMain", TKF92 = "TKF92LikelihoodFunction1DMain",
           TKF92HG = "TKF92HGLikelihoodFunction1DMain")
cat(sprintf("distance fits, %s, %d pairs of kinase domains\n\n",
            format(Sys.time(), "%Y-%m-%d %H:%M"), ncol(pairs)))
for (m in names(held)) {
  evaluations <- numeric(0)
  distance_gap <- numeric(0)
  value_gap <- numeric(0)
  for (k in seq_len(ncol(pairs))) {
    a <- kinases[[pairs[1, k]]]
    b <- kinases[[pairs[2, k]]]
    fit <- suppressWarnings(do.call(tkf_fit, c(list(a, b, m, "distance"), held[[m]])))
    prepared <- Zelvo:::prepare_pair(a, b, dayhoff, FALSE)
    args <- c(list(brent[[m]], prepared$seq1, prepared$seq2), unname(held[[m]]),
              list(fit$expected_length, prepared$matrix, prepared$frequencies, PACKAGE = "Zelvo"))
    utils::capture.output(routine <- do.call(.Call, args))
    evaluations <- c(evaluations, fit$convergence$evaluations)
    distance_gap <- c(distance_gap, abs(coef(fit)[["distance"]] / routine[["PAM"]] - 1))
    value_gap <- c(value_gap, (fit$negloglik - routine[["negLogLikelihood"]]) /
                     abs(routine[["negLogLikelihood"]]))
  }
  cat(sprintf(paste0(
    "%-8s evaluations per fit: median %g, max %g, %d of %d fits in 8 or fewer; ",
    "distance vs Brent: median relative difference %.2g, max %.2g; ",
    "negative log-likelihood never above Brent's by more than %.2g relative\n"),
    m, stats::median(evaluations), max(evaluations), sum(evaluations <= 8), length(evaluations),
    stats::median(distance_gap), max(distance_gap), max(value_gap)))
}
