# Benchmark of rate variation among sites (a discrete gamma of 4 and 8
# categories) against the model without it, on pairs of about 300 residues
# of the benchmark set: the time of the likelihood at 50 distances, with
# and without the exact gradient, and of a joint fit that estimates the
# shape with the other parameters. The mixture costs K matrix powers per
# evaluation; the recursion, which dominates, is the same.
#
# Usage: Rscript bench/rate_variation.R   (make bench runs it after installing)
suppressPackageStartupMessages(library(Zelvo))
options(width = 200)

source(file.path("bench", "realdata.R"))
fasta <- bench_data("bench", "serine_proteases_clean.fasta")
cat(sprintf("rate-variation benchmark, %s, %s\n\n", format(Sys.time(), "%Y-%m-%d %H:%M"),
            R.version.string))

best_of <- function(f, repeats = 3) {
  min(vapply(seq_len(repeats), function(k) {
    start <- proc.time()[["elapsed"]]
    f()
    proc.time()[["elapsed"]] - start
  }, numeric(1)))
}

seqs <- as_sequence_set(fasta)
lens <- lengths(seqs)
near300 <- names(seqs)[order(abs(lens - 300))][1:2]
a <- seqs[[near300[1]]]
b <- seqs[[near300[2]]]
distances <- seq(20, 300, length.out = 50)
extra <- list(TKF91 = list(), TKF92 = list(r = 0.5), TKF92HG = list(r = 0.5, Ps = 0.7, Kf = 3))
rows <- list()
for (model in names(extra)) {
  for (rates in list(list(label = "none"), list(label = "K = 4", gamma_shape = 0.5, gamma_categories = 4L),
                     list(label = "K = 8", gamma_shape = 0.5, gamma_categories = 8L))) {
    args <- c(list(a, b, model, distances, 0.003), extra[[model]], rates[-1])
    value <- best_of(function() do.call(tkf_negloglik, args))
    gradient <- best_of(function() do.call(tkf_negloglik, c(args, list(gradient = TRUE))))
    fit_args <- c(list(a, b, model), rates[-1])
    if (!is.null(fit_args$gamma_shape)) fit_args$gamma_shape <- "estimate"
    fit <- best_of(function() do.call(tkf_fit, fit_args), repeats = 1)
    rows[[length(rows) + 1]] <- data.frame(
      model = model, rates = rates$label, value_ms = 1000 * value / length(distances),
      gradient_ms = 1000 * gradient / length(distances), fit_s = fit
    )
  }
}
cat(sprintf("pair %s (%d) - %s (%d); per evaluation and per fit (shape estimated where rates vary)\n",
            near300[1], length(a), near300[2], length(b)))
print(do.call(rbind, rows), digits = 3, row.names = FALSE)
