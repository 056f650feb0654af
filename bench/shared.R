# Shared indel parameters: distances with the set's own estimate against
# codeml's Dayhoff maximum-likelihood distances on gap-free sets, and the
# time of a large family with the estimate on a sample of pairs. Run with
# the installed package: Rscript bench/shared.R [compare|time|both].
library(Zelvo)
source(file.path("bench", "realdata.R"))
what <- commandArgs(trailingOnly = TRUE)
if (length(what) == 0L) what <- "both"
cat(sprintf("%s, %s, %d cores\n", format(Sys.time()), R.version.string, zelvo_threads()))

compare_with_codeml <- function(fasta, table) {
  seqs <- suppressMessages(as_sequence_set(bench_data("families", fasta)))
  codeml <- utils::read.delim(bench_data("distances", table))
  d <- suppressMessages(tkf_distances(seqs, "TKF91", progress = FALSE))
  m <- as.matrix(d)
  ours <- m[cbind(codeml$seq1, codeml$seq2)]
  relative <- ours / codeml$dayhoff_ml_distance - 1
  # The README's former fixed value, for contrast.
  fixed <- as.matrix(tkf_distances(seqs, "TKF91", mu = 0.001, progress = FALSE))
  relative_fixed <- fixed[cbind(codeml$seq1, codeml$seq2)] / codeml$dayhoff_ml_distance - 1
  data.frame(
    set = sub("[.].*", "", table), sequences = length(seqs), pairs = nrow(codeml),
    mu = signif(attr(d, "shared")[["mu"]], 3),
    median_relative_difference = signif(stats::median(relative), 3),
    max_abs_relative_difference = signif(max(abs(relative)), 3),
    median_relative_difference_mu_0.001 = signif(stats::median(relative_fixed), 3),
    slope = signif(unname(stats::coef(stats::lm(ours ~ 0 + codeml$dayhoff_ml_distance))), 4)
  )
}

if (what %in% c("compare", "both")) {
  rows <- rbind(
    compare_with_codeml("globins/globins_alpha_paml.aln.fasta", "globins_alpha_paml.dayhoff_ml.tsv"),
    compare_with_codeml("globins/globins_beta_paml.aln.fasta", "globins_beta_paml.dayhoff_ml.tsv"),
    compare_with_codeml("lysozyme/lysozyme_primates.fasta", "lysozyme_primates.dayhoff_ml.tsv")
  )
  print(rows, row.names = FALSE)
}

if (what %in% c("time", "both")) {
  fasta <- bench_data("bench", "serine_proteases_172.fasta")
  # Four X in one sequence: dropped, so that the figures stay comparable
  # with the runs made before ambiguity codes were kept by default.
  seqs <- suppressWarnings(suppressMessages(as_sequence_set(fasta, drop_unknown = TRUE,
    keep_ambiguous = FALSE)))
  set.seed(14)
  started <- Sys.time()
  shared <- tkf_shared_model(seqs, "TKF91")
  shared_seconds <- as.double(difftime(Sys.time(), started, units = "secs"))
  print(shared)
  set.seed(14)
  started <- Sys.time()
  d <- tkf_distances(seqs, "TKF91", progress = FALSE)
  total_seconds <- as.double(difftime(Sys.time(), started, units = "secs"))
  cat(sprintf(
    "serine proteases: %d sequences, %d pairs, %d threads: shared estimate (%d sampled pairs, %d passes) %.1f s; whole run (estimate and all distances) %.1f s\n",
    length(seqs), length(d), zelvo_threads(), nrow(shared$pairs), as.integer(shared$passes),
    shared_seconds, total_seconds
  ))
}
