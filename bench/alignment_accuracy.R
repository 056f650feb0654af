# Accuracy of posterior alignments on curated reference alignments: the
# glutathione S-transferases of BAliBASE 3 (RV30 BB30014) and the Pfam
# Pkinase seed, from the real data sets. For random pairs of sequences of
# each family (fixed seed), the pair is aligned by tkf_align() (maximum
# expected accuracy) at the pair's own distance, estimated by tkf_fit()
# with the indel parameters held at a fixed, reasonable set, and by
# Biostrings::pairwiseAlignment() (global, BLOSUM62, gap opening 10,
# extension 0.5). Reports, against the residue pairs that the reference
# aligns (both residues in one column):
#   recovered  the fraction of the reference pairs that an alignment has
#              (sensitivity; BAliBASE's sum-of-pairs score for two rows),
#   precision  the fraction of the alignment's pairs the reference has;
# and the calibration of the posteriors: among all residue pairs with a
# posterior of homology of at least 0.9 (and in bins below), the fraction
# the reference aligns.
#
# Usage: Rscript bench/alignment_accuracy.R [pairs per family]
#   (make bench runs it after installing; ZELVO_REALDATA points at the
#   real data sets)
suppressPackageStartupMessages(library(Zelvo))
if (!requireNamespace("Biostrings", quietly = TRUE)) stop("Biostrings is needed for the comparison")

args <- commandArgs(trailingOnly = TRUE)
pairs_per_family <- if (length(args) >= 1) as.integer(args[[1]]) else 100L
source(file.path("bench", "realdata.R"))
families <- list(
  "BAliBASE BB30014 (GST)" = bench_data("families", "gst", "gst_bb30014",
    suffixes = c(".fasta", ".aln.fasta")),
  "Pfam Pkinase seed" = bench_data("families", "pkinase", "pkinase_pfam_seed",
    suffixes = c(".fasta", ".aln.fasta"))
)
# The indel parameters held fixed; the distance is estimated per pair.
model <- "TKF92"
mu <- 0.001
r <- 0.7

cpu <- tryCatch(
  sub(".*:\\s*", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1]),
  error = function(e) NA_character_
)
cat(sprintf(
  "alignment accuracy benchmark, %s\nmachine: %s, %s\n%s, mu = %g, r = %g held, distance fitted per pair; %d random pairs per family\n\n",
  format(Sys.time(), "%Y-%m-%d %H:%M"), cpu, R.version.string, model, mu, r, pairs_per_family
))

read_aligned <- function(path) {
  lines <- readLines(path)
  header <- startsWith(lines, ">")
  ids <- sub("^>(\\S+).*$", "\\1", lines[header])
  rows <- vapply(split(lines[!header], cumsum(header)[!header]), paste, "", collapse = "")
  stats::setNames(toupper(rows), ids)
}

# Residue pairs (i, j) of two gapped rows that share a column, as "i:j".
column_pairs <- function(row1, row2) {
  a <- strsplit(row1, "")[[1]]
  b <- strsplit(row2, "")[[1]]
  i <- cumsum(a != "-")
  j <- cumsum(b != "-")
  both <- a != "-" & b != "-"
  paste(i[both], j[both], sep = ":")
}

blosum62 <- local({
  env <- new.env()
  utils::data("BLOSUM62", package = "Biostrings", envir = env)
  env$BLOSUM62
})

biostrings_pairs <- function(s1, s2) {
  aln <- Biostrings::pairwiseAlignment(
    Biostrings::AAString(s1), Biostrings::AAString(s2),
    type = "global", substitutionMatrix = blosum62, gapOpening = 10, gapExtension = 0.5
  )
  column_pairs(as.character(Biostrings::pattern(aln)), as.character(Biostrings::subject(aln)))
}

bins <- c(0, 0.1, 0.5, 0.9, 1 + 1e-9)
results <- list()
set.seed(20261223)
started <- proc.time()[["elapsed"]]
for (family in names(families)) {
  unaligned <- as_sequence_set(paste0(families[[family]], ".fasta"))
  aligned <- read_aligned(paste0(families[[family]], ".aln.fasta"))
  ids <- intersect(names(unaligned), names(aligned))
  chosen <- replicate(pairs_per_family, sample(ids, 2), simplify = FALSE)
  rows <- list()
  calibration <- matrix(0, 2, length(bins) - 1)
  for (pair in chosen) {
    s1 <- unaligned[[pair[1]]]
    s2 <- unaligned[[pair[2]]]
    reference <- column_pairs(aligned[[pair[1]]], aligned[[pair[2]]])
    fit <- suppressWarnings(tkf_fit(s1, s2, model, mu = mu, r = r))
    aln <- tkf_align(fit)
    i <- aln$positions[1, ]
    j <- aln$positions[2, ]
    mea <- paste(i, j, sep = ":")[!is.na(i) & !is.na(j)]
    letters <- function(x) paste(zelvo_alphabet[x + 1], collapse = "")
    nw <- biostrings_pairs(letters(s1), letters(s2))
    # Every cell of the posterior matrix, by bin: how many, how many the
    # reference aligns.
    in_reference <- matrix(FALSE, nrow(aln$posterior), ncol(aln$posterior))
    ref_ij <- do.call(rbind, lapply(strsplit(reference, ":"), as.integer))
    in_reference[ref_ij] <- TRUE
    bin <- findInterval(aln$posterior, bins)
    calibration[1, ] <- calibration[1, ] + tabulate(bin, length(bins) - 1)
    calibration[2, ] <- calibration[2, ] + tabulate(bin[in_reference], length(bins) - 1)
    rows[[length(rows) + 1]] <- data.frame(
      distance = fit$parameters[["distance"]],
      reference = length(reference),
      mea_found = sum(mea %in% reference), mea_pairs = length(mea),
      nw_found = sum(nw %in% reference), nw_pairs = length(nw),
      expected_accuracy = aln$expected_accuracy
    )
  }
  results[[family]] <- list(pairs = do.call(rbind, rows), calibration = calibration)
}
elapsed <- proc.time()[["elapsed"]] - started

cat("| family | pairs | median distance (PAM) | recovered: MEA | recovered: Biostrings | precision: MEA | precision: Biostrings | posterior >= 0.9: in reference |\n")
cat("| --- | --- | --- | --- | --- | --- | --- | --- |\n")
for (family in names(results)) {
  p <- results[[family]]$pairs
  cal <- results[[family]]$calibration
  cat(sprintf(
    "| %s | %d | %.0f | %.3f | %.3f | %.3f | %.3f | %.3f (%d of %d) |\n",
    family, nrow(p), stats::median(p$distance),
    sum(p$mea_found) / sum(p$reference), sum(p$nw_found) / sum(p$reference),
    sum(p$mea_found) / sum(p$mea_pairs), sum(p$nw_found) / sum(p$nw_pairs),
    cal[2, 4] / cal[1, 4], as.integer(cal[2, 4]), as.integer(cal[1, 4])
  ))
}
cat("\ncalibration by posterior bin (fraction of residue pairs the reference aligns):\n")
cat("| family | [0, 0.1) | [0.1, 0.5) | [0.5, 0.9) | [0.9, 1] |\n| --- | --- | --- | --- | --- |\n")
for (family in names(results)) {
  cal <- results[[family]]$calibration
  cat(sprintf("| %s | %s |\n", family, paste(sprintf(
    "%.3f (n = %d)", cal[2, ] / cal[1, ], as.integer(cal[1, ])
  ), collapse = " | ")))
}
cat(sprintf(
  "\nmean expected accuracy of the MEA alignments: %s\n%.1f s in all (fits, posteriors and both aligners)\n",
  paste(sprintf("%s %.3f", names(results), vapply(results, function(x) mean(x$pairs$expected_accuracy), 0)),
    collapse = ", "), elapsed
))

# Speed of one posterior alignment (forward with checkpoints, the forward
# rows again, backward, decoding) on two random 300-residue sequences.
set.seed(1)
a <- sample(0:19, 300, replace = TRUE)
b <- sample(0:19, 300, replace = TRUE)
cat("\nposterior alignment of 300 x 300 residues (forward, recomputed forward, backward, MEA):\n")
for (m in c("TKF91", "TKF92", "TKF92HG")) {
  parameters <- switch(m,
    TKF91 = list(distance = 100, mu = 0.002),
    TKF92 = list(distance = 100, mu = 0.001, r = 0.7),
    TKF92HG = list(distance = 100, mu = 0.001, r = 0.7, Ps = 0.5, Kf = 3)
  )
  seconds <- system.time(for (k in 1:3) do.call(tkf_align, c(list(a, b, m), parameters)))[["elapsed"]] / 3
  cat(sprintf("  %-8s %.3f s, %.2f Mcells/s\n", m, seconds, 300 * 300 / seconds / 1e6))
}
fit <- tkf_fit(a, b, "TKF92", mu = 0.001, r = 0.7)
seconds <- system.time(tkf_sample_alignments(fit, 1000))[["elapsed"]]
cat(sprintf("  1000 alignments drawn (TKF92): %.2f s\n", seconds))
